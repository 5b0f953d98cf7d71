// JSON control protocol of avnode: the walker JsonParse::ParsingJson, the
// command map CommandMap with its envelope keywords ("Type", "Function",
// "Params", "Value"), its Function table, its replies and command handlers,
// and MediaJsonSave, the keeper of the saved and broadcast media state
// (media.json).
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cJSON.h"
#include "command_envelope.h"
#include "wnd_info.h"

class UDPSocket;
class SignalSource;

// The media state of the JSON protocol: a JSON array of saved commands (at
// most one entry each of "setSignalList", "setWindowList", "openAudio" and
// "setSignalPriority"), written to media.json 2 to 4 seconds after the last
// counted change and multicast to 224.168.1.0:19999 every 2 seconds.
//
// The document and the pending Params are guarded by mutex; the change
// counter is atomic. Every member function takes the lock itself.
// Order: mutex is a leaf. Under it only the logger's output lock is taken
// (the merge and size lines, the save's result); a save writes the file
// under it, and the auto-save thread sends the broadcast after letting it
// go. No other lock of avnode is taken while it is held.
struct MediaJsonSave {
    // The document printed compact, with its NUL, must fit one broadcast
    // datagram (the largest UDP payload is 65507 bytes).
    static constexpr size_t kMaxDocument = 60000;

    std::atomic<int> changeCnt{-1};  // changes counted since the last auto-save write
    std::atomic<bool> unsaved{false};  // a change counted and not yet written (any write clears it)
    FILE* file = nullptr;            // media.json while it is written
    cJSON* document = nullptr;       // the saved commands (a JSON array)
    cJSON* pendingParams = nullptr;  // Params of the last "setWindowList" that had one
    pthread_t tid = 0;               // the auto-save thread
    UDPSocket* broadcast = nullptr;  // made by the auto-save thread
    std::atomic<bool> run{true};     // the auto-save thread runs while set
    const char* path = nullptr;      // CommandMap's media.json path
    std::mutex mutex;                // guards document and pendingParams (leaf, see above)
    std::atomic<bool> threadDone{false};  // the auto-save thread has ended

    MediaJsonSave();
    ~MediaJsonSave();
    MediaJsonSave(const MediaJsonSave&) = delete;
    MediaJsonSave& operator=(const MediaJsonSave&) = delete;

    // Merges one applied command into the document (entry found by
    // Function; elements by "id" / "vochn"; "openAudio" and
    // "setSignalPriority" replaced whole, and any Value when `whole` is
    // set: a "setWindowList" under "clear" gives the whole layout).
    void SmartCopy(const char* function, const char* type, cJSON* value, bool whole = false);
    // Removes the element with that id (or, for id -1, the whole entry) of
    // the Function's entry; "close..." names mean the "set..." entry.
    bool SmartClearJsonModule(const char* function, int id);
    // Puts a copy of the weight array into every "mix" element of the
    // Function's saved entries that has a "weight" (appends one otherwise).
    bool ReplaceAudioWeight(cJSON* weight, const char* function);
    // True when merging `copies` copies of the value into the Function's
    // entry keeps the document within kMaxDocument (the value replaces the
    // entry's Value for "openAudio" and "setSignalPriority").
    bool HasRoomFor(const char* function, const cJSON* value, int copies = 1);
    // Takes over a copy of a "setWindowList" message's Params.
    void SetPendingParams(cJSON* params_copy);
    // Replaces the document by an empty array (pending Params dropped).
    void ClearDocument();
    // Writes the document (formatted, then "\n") to the path.
    void SaveJson();
    // The document printed compact (what the broadcast sends, without NUL).
    std::string PrintCompact();
    // The auto-save thread's function; the argument is the record.
    static void* timer_autosave(void* arg);
    // Starts the auto-save thread (FIFO 40, detached).
    void StartThread();
    // Ends the auto-save thread and waits for it (at most about 2 s).
    void StopThread();
    // Nothing saved, no change counted, no change unsaved and an auto-save
    // thread that has seen none (the thread is stopped and started again).
    void Restart();

    // A signal closed: the saved "openAudio" no longer names it (the
    // weights of the slots after its own move down with their sources, as
    // a replay counts the slots), and a selection of it alone is removed.
    void DropAudioSignal(int id);
    // Removes the element of that id alone (signal -1 included), and the
    // entry once its Value is empty.
    bool ClearElement(const char* function, int id);

private:
    bool Clear(const char* function, int id, bool whole);
    cJSON* FindEntryLocked(const char* function);
    void DropPendingLocked();
    void SaveJsonLocked();
};

// The envelope keywords and the walk of the Function table:
// command_envelope.h.
class CommandMap : public nodecore::CommandEnvelope<CommandMap> {
    friend class nodecore::CommandEnvelope<CommandMap>;

public:
    // Raised by the safe-restart command; main polls it and ends the program.
    bool b_quit_ = false;
    // Raised by the window commands when they changed the window table; the
    // control receive thread then copies the table, the display thread lowers
    // it (the flag lives in the window hand-off, wnd_info.h).
    HandOffFlag b_wnd_changed_{WindowsChanged(kWndJson), true};
    // Raised by the subtitle command; taken by the display thread (in the
    // window hand-off).
    HandOffFlag b_display_start_{SubtitleStart(), false};
    // The windows of the JSON protocol.
    WND_INFO_MAP m_wndinfomap;
    // /data/media.json, or ./media.json when /data cannot be made.
    char m_mediaJsonPath[36] = {0};
    // True while LoadInitialMediaJson replays: a "reload" met in the saved
    // state itself is not followed (it would replay for ever).
    bool m_replaying = false;

    // media.json auto-save on.
    static bool b_save_;

    CommandMap();
    ~CommandMap();
    CommandMap(const CommandMap&) = delete;
    CommandMap& operator=(const CommandMap&) = delete;
    // The map as the program starts with it: no signals, no windows, no
    // sender heard (the kept Type, Function and Params switches as for the
    // first message), no request pending, auto-save on with nothing saved.
    void Reset();

    // ProcessCmd (the envelope) hands one envelope keyword with its item to
    // its handler; false when the key is not a keyword or the handler
    // refused the item.
    // True when the next "Value" goes to a handler (it is meant for this
    // node and the kept Function has one): a handler that refuses it logs
    // why itself.
    bool ValueHasHandler() const { return !m_controlled || m_functionMap.count(m_function) != 0; }
    // Counts one change for the media.json auto-save when auto-save is on
    // and the last command's Type is "Video" or "Audio".
    void AutoSaveCommandCnt();
    // Changes counted for the media.json auto-save since its last write.
    int AutoSaveChanges() const;

    // ---- saved media state ----
    // Writes media.json now.
    void SaveCommand();
    static bool isAutoSave() { return b_save_; }
    static void setAutoSave(bool on) { b_save_ = on; }
    // Replays media.json through the dispatch (signal list first) and
    // writes it again; true when a document was parsed and replayed.
    bool LoadInitialMediaJson();
    MediaJsonSave* MediaState() { return m_mediaSave; }
    // Stops the mixer and deletes every source of the signal map and every
    // audio-only source (their streams end). For an orderly end of the
    // program: the destructor leaves the sources alone.
    void ReleaseSignals();

    // The control receive thread names the sender of each message before
    // it is walked: the kept Type and Function, the "controlled" one-shot
    // and the Params switches are kept per sender (address and port), so
    // that a message in several parts is taken together only from one
    // sender and never continues another sender's message.
    void BeginMessage(const char* ip, int port);

    // ---- replies ----
    // Sends the text (without its NUL) to gClientIP:gClientPort; true when
    // sent or when there is no sender yet.
    bool LetMeTellYou(const char* text);
    // The reply format filled with the Function name (and a code), sent back.
    bool ACK(const char* format, const char* function);
    bool ACK(const char* format, int code, const char* function);
    // One diagnostic reply datagram: the section line, then the file's bytes
    // (or the text), to the target item ("echo" or "ip@port").
    bool SendFileMsg(cJSON* target, const char* path, const char* section);
    bool SendStringMsg(cJSON* target, std::string text, const char* section);

    const std::string& OwnIp() const { return m_ownIp; }

    // ---- state the handlers keep (read by the tests and the display) ----
    const std::map<int, SignalSource*>& Signals() const { return m_signalMap; }
    const std::vector<SignalSource*>& AudioSources() const { return m_audioSources; }
    bool ClearSwitch() const { return m_clear; }
    bool MergeSwitch() const { return m_merge; }
    bool UpdateSwitch() const { return m_update; }
    bool MixerRunning() const { return m_mixTid != 0; }
    bool AudioTestRunning() const { return m_aoTestTid != 0; }

    // ---- command handlers (take the "Value" item) ----
    // media: signals, windows, audio (registered only under the JSON protocol)
    bool SetSignalsHandler(cJSON* value);
    bool CloseSignalsHandler(cJSON* value);
    bool SetWindowsHandler(cJSON* value);
    bool CloseWindowsHandler(cJSON* value);
    bool OpenAudioHandler(cJSON* value);
    bool SetSignalPriorityHandler(cJSON* value);
    bool TransmitHandler(cJSON* transmit, SignalSource* source);
    static cJSON* SavedSignal(int id, const SignalSource& src);
    bool GetAudioInfoHandler(cJSON* value);
    // encoder, decoder, snapshot
    bool SetVdecHandler(cJSON* value);
    bool SetVencHandler(cJSON* value);
    bool SetVencMuticastHandler(cJSON* value);
    bool SetUvcMuticastHandler(cJSON* value);
    bool SetSnapHandler(cJSON* value);
    // output and display
    bool SetVoHandler(cJSON* value);
    bool SetWhiteBalanceHandler(cJSON* value);
    bool SetSubtitleOSDHandler(cJSON* value);
    bool CtrlSubtitleOSDHandler(cJSON* value);
    bool SetBaseMapHandler(cJSON* value);
    // audio settings
    bool SetAudioHandler(cJSON* value);
    bool SetHdmiAoTestHandler(cJSON* value);
    // system
    bool SetNetHandler(cJSON* value);
    bool SetBasicConfigHandler(cJSON* value);
    bool SetHardwareNameHandler(cJSON* value);
    bool SetAdvancedConfigHandler(cJSON* value);
    bool SetPacerHandler(cJSON* value);
    // diagnostics and maintenance
    bool GetLogHandler(cJSON* value);
    bool GetMsgHandler(cJSON* value);
    bool GetShellHandler(cJSON* value);
    bool SetLogHandler(cJSON* value);
    bool OperateSysRegHandler(cJSON* value);
    bool SetSysGPIOHandler(cJSON* value);
    bool RemoveFileHandler(cJSON* value);

private:
    // The switches of this message's Params ("clear", "merge" and the
    // pending Params of "setWindowList", "update" of "closeWindowList").
    void TakeParams(cJSON* item);

    // Fills the Function table (the six media Functions only under JSON).
    void RegisterFunctions();
    // The success acknowledgement of the stored Function.
    bool Ack();
    // Runs a handler with a Value given as JSON text (nested closes).
    bool RunWithText(Handler handler, const char* function, const char* text);
    // Closes every window of every signal (the sources forget them).
    void CloseAllSignalWindows();
    // Deletes a signal (its saved element cleared first).
    void DeleteSignal(std::map<int, SignalSource*>::iterator it);
    // Closes every stream of every signal and forgets its url (safe restart).
    void CloseSignalStreams();
    // Stops the software mixer thread when it runs.
    void StopMixer();

    // Steps of setWindowList for one window element.
    // The element's signal, and its output channel in *vochn; the end of
    // the signal map when the element is refused (logged, and answered
    // where the refusal has an error code).
    std::map<int, SignalSource*>::iterator WindowSignal(cJSON* element, unsigned* vochn);
    // The window shown and put in the table; the element as it is to be
    // saved.
    cJSON* ApplyWindow(cJSON* element, int signal_id, SignalSource* src, unsigned vochn);

    // Operations of setAdvancedConfig on the running node.
    // "reload": the saved media state replayed.
    void ReplayMediaState(cJSON* value);
    // "safe_restart" / "force_restart": true when the node now restarts.
    bool RestartRequested(cJSON* value);
    // "delete_media_config": the saved media state deleted.
    void DeleteMediaState(cJSON* value);

    // The kept envelope state of one sender (see BeginMessage).
    struct SenderState {
        std::string type, function;
        bool controlled = true, clear = false, merge = false, update = true;
        unsigned long long used = 0;  // message number of its last message
    };
    // The kept Type, Function and Params switches become the state's.
    void TakeSenderState(const SenderState& state);
    static constexpr size_t kMaxSenders = 64;  // the least recently heard goes first
    std::map<std::pair<std::string, int>, SenderState> m_senders;
    std::pair<std::string, int> m_sender{"", 0};
    unsigned long long m_messages = 0;

    bool m_clear = false;      // "Params"/"clear" of "setWindowList"
    bool m_merge = false;      // "Params"/"merge" of "setWindowList" (kept, unused)
    bool m_update = true;      // "Params"/"update" of "closeWindowList"
    std::map<int, SignalSource*> m_signalMap;  // signal id -> source
    std::vector<SignalSource*> m_audioSources;  // audio-only sources of "openAudio"
    pthread_t m_mixTid = 0;     // software mixer thread
    pthread_t m_aoTestTid = 0;  // HDMI audio test thread
    MediaJsonSave* m_mediaSave = nullptr;
    UDPSocket* m_replySocket = nullptr;
};

// Holds the parsed tree of the text being handled and walks it.
class JsonParse {
public:
    cJSON* root_ = nullptr;

    // Hands every named child of the item to CommandMap::ProcessCmd (a key
    // that is not taken, and a Value that no handler takes, is logged);
    // unnamed children (array elements) are walked the same way.
    void ParsingJson(cJSON* item);
    // Moves the first top-level "setSignalList" command of an array to its
    // front.
    static void StickJson(cJSON* array);
};
