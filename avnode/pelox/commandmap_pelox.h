// Pelox control protocol of avnode: the command map that owns the Pelox
// state of the node (window table, sources, audio, transmit routes, scenes,
// video-wall geometry, client texts), routes each command line to the
// handler registered for its header after checking the handler's minimum
// item count, and sends the handlers' replies.
//
// The handlers run on the control receive thread (and on the main thread
// during the start-up replay), one message at a time; they take no lock
// among themselves. The threads started here (media.pelox keeper, scene
// polling, audio level reports) read only what their comments name.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mpp.h"
#include "wnd_info.h"

class MediaPeloxSave;
class Pelox;
namespace pelox_detail {
class TransferQueue;
}
class SignalSource;
class UDPSocket;

class CommandMap_Pelox {
public:
    // One accepted layer of a SetWindows line (wall coordinates).
    struct LAYER_INFO_S {
        std::string strIp;
        std::string strUrl;
        hiRECT_S stRect;
        hiRECT_S stCrop;  // all four -1 when the item gives none
    };
    // One stored scene; the scene key is the key of the scene table.
    struct SCENE_INFO_S {
        std::string strName;
        std::string strWndCmd;  // a SetWindows line of the wall (may be empty)
        std::string strAudCmd;  // a SetAudios line of the wall (may be empty)
    };
    // One decoder channel of the windows.
    struct VDCHN_STATUS_S {
        bool bFree;
        int32_t s32Chn;      // also the key of the channel's source in the signal map
        std::string strUrl;  // url shown on the channel, empty when free
    };

    // Raised whenever the window table changed; the control receive thread
    // then copies the table, the display thread lowers it (the flag lives in
    // the window hand-off, wnd_info.h).
    HandOffFlag b_wnd_changed_{WindowsChanged(kWndPelox), true};
    // The windows of the Pelox protocol: output channel -> window.
    WND_INFO_MAP m_wndinfomap;

    // Counting of changes for the media.pelox auto-save (on at start).
    static bool b_save_;
    static bool isAutoSave() { return b_save_; }
    static void setAutoSave(bool on) { b_save_ = on; }

    CommandMap_Pelox();
    ~CommandMap_Pelox();
    CommandMap_Pelox(const CommandMap_Pelox&) = delete;
    CommandMap_Pelox& operator=(const CommandMap_Pelox&) = delete;

    // True when the header's handler ran and returned true; false for a
    // header not in the table, too few items, or a refusing handler.
    bool ProcessCmd(std::string header, std::vector<std::string> items);
    // Sends the reply by the reply rule: to the sender when the request has
    // exactly `min_items` items, to the "ip,port" of one extra last item.
    void ACK(const std::string& reply, std::vector<std::string> items, uint32_t min_items);
    // Where the reply rule sends the answer to these items; false (logged)
    // when the items break the rule or name an address that may not be
    // answered (see reply_peer.h).
    bool ReplyTarget(const std::vector<std::string>& items, uint32_t min_items, std::string& ip, int& port) const;
    // Seconds after which a file transfer is ended, and the largest upload.
    static int transfer_limit_s_;
    static long long upload_limit_bytes_;
    // One datagram from the reply socket; true when sent or when there is
    // nothing to send to (port 0 or no address).
    bool LetMeTellYou(const std::string& text, const std::string& ip, int port);
    // The current sources and routes as debug lines.
    void DebugPrint(const char* place, int line);

    // Saved state (media.pelox and the single-line files).
    void AutoSaveCommandCnt();
    void SaveCommand(std::string header, std::vector<std::string> items);
    bool LoadConfig(const std::string& path);
    // A saved file's text ("null" when there is none); a damaged file (0
    // bytes) is logged and its previous good copy read.
    static std::string ReadSaved(const std::string& path);
    bool LoadInitialMediaPelox();

    // Scene store.
    bool isSceneEditable();
    void SaveSceneMap();
    void LoadSceneMap();
    // Client texts.
    void LoadClientInfoMap();

    // Thread bodies; the argument is the command map.
    static void* AutoPollingScenes(void* arg);
    static void* AutoReplyAoData(void* arg);

    // ---- read-only views (the console, the receive thread, tests) ----
    std::string VideoWallId() const;
    hiRECT_S NodeRect() const { return {m_nodeX, m_nodeY, m_nodeW, m_nodeH}; }
    hiSIZE_S WallSize() const { return {m_wallW, m_wallH}; }
    const std::string& CurrentWindows() const { return m_curWindows; }
    const std::string& CurrentAudios() const { return m_curAudios; }
    const std::string& CurrentTransmit() const { return m_curTransmit; }
    const std::map<int, SignalSource*>& Signals() const { return m_signals; }
    const std::vector<SignalSource*>& AudioSources() const { return m_audioSources; }
    const std::vector<SignalSource*>& Transmits() const { return m_transmits; }
    const std::vector<VDCHN_STATUS_S>& VdChnStates() const { return m_vdChn; }
    std::map<std::string, SCENE_INFO_S> Scenes() const;
    const std::unordered_map<std::string, std::string>& ClientInfo() const { return m_clientInfo; }
    int PollPause() const { return m_pollPause.load(); }
    int Volume() const { return m_volume.load(); }
    const std::string& MediaPath() const { return m_mediaPath; }
    const std::string& ServerDir() const { return m_serverDir; }
    const std::string& StorageDir() const { return m_storageDir; }
    MediaPeloxSave* Keeper() const { return m_save; }
    std::vector<std::string> SupportedHeaders() const;

private:
    typedef bool (CommandMap_Pelox::*Handler)(std::vector<std::string>);
    struct PeloxHandler {
        int min_items;  // the header counts as one item
        Handler handler;
        // For a header that answers: the answer to a line with too few
        // items, where the header has one for what is missing (null: none).
        Handler short_answer = nullptr;
    };

    // Handlers, by header.
    bool GetNodesHandler(std::vector<std::string> items);
    bool GetNodes2Handler(std::vector<std::string> items);
    bool SetLockFrameHandler(std::vector<std::string> items);
    bool GetTransmitHandler(std::vector<std::string> items);
    bool SetTransmitHandler(std::vector<std::string> items);
    bool GetWindowsHandler(std::vector<std::string> items);
    bool SetWindowsHandler(std::vector<std::string> items);
    bool ReurlWindowsHandler(std::vector<std::string> items);
    bool ResizeWindowsHandler(std::vector<std::string> items);
    bool RecropWindowsHandler(std::vector<std::string> items);
    bool GetAudiosHandler(std::vector<std::string> items);
    bool SetAudiosHandler(std::vector<std::string> items);
    bool GetAoDataHandler(std::vector<std::string> items);
    bool GetAoMixWeightHandler(std::vector<std::string> items);
    bool SetAoMixWeightHandler(std::vector<std::string> items);
    bool SaveAoMixWeightHandler(std::vector<std::string> items);
    bool GetSceneStateHandler(std::vector<std::string> items);
    bool SetSceneStateHandler(std::vector<std::string> items);
    bool GetScenesHandler(std::vector<std::string> items);
    bool GetSceneHandler(std::vector<std::string> items);
    // A request without its key item ({GetScene;WALL;}): answered as a key
    // that names no scene.
    bool GetSceneShort(std::vector<std::string> items);
    bool GetSceneNamesHandler(std::vector<std::string> items);
    bool SaveSceneHandler(std::vector<std::string> items);
    bool DeleteSceneHandler(std::vector<std::string> items);
    bool ClearScenesHandler(std::vector<std::string> items);
    bool CallSceneHandler(std::vector<std::string> items);
    bool SetScenesPollingHandler(std::vector<std::string> items);
    bool PauseScenesPollingHandler(std::vector<std::string> items);
    bool SetVideoWallHandler(std::vector<std::string> items);
    bool UploadFileHandler(std::vector<std::string> items);
    bool DownloadFileHandler(std::vector<std::string> items);
    bool DeleteFilesHandler(std::vector<std::string> items);
    bool SaveClientInfoHandler(std::vector<std::string> items);
    bool GetClientInfoHandler(std::vector<std::string> items);
    bool SaveMediaHandler(std::vector<std::string> items);
    bool ConnectHandler(std::vector<std::string> items);
    bool ConnectRtspHandler(std::vector<std::string> items);
    bool GetSignalsState(std::vector<std::string> items);
    bool GetSignalsStateShort(std::vector<std::string> items);
    bool UploadFileShort(std::vector<std::string> items);
    bool SubtitleOsdHandler(std::vector<std::string> items);

    // Helpers shared by the handlers.
    // Item 1 of a wall command names this node's wall.
    bool IsMyWall(const std::vector<std::string>& items) const;
    // The items joined into one framed line.
    std::string JoinLine(const std::vector<std::string>& items) const;
    // GetScenes (whole scenes) and GetSceneNames (key and name).
    bool SceneListReply(const std::vector<std::string>& items, bool whole);
    // ReurlWindows (0), ResizeWindows (1), RecropWindows (2).
    bool EditAndApply(const std::vector<std::string>& items, int edit);
    // Splits a line built here and runs it through the dispatch.
    bool ApplyLine(const std::string& line);
    // One datagram from a short-lived client socket (receive buffer 32 bytes).
    static void SendDatagram(const std::string& ip, int port, const std::string& text);
    // "Panel:<wall>" / "Scene:<wall>" to the console of a node of wall "100".
    void NotifyConsole(const char* prefix, const std::string& wall) const;
    // A SetAudios line of this wall with one item (or none when empty).
    void ApplySetAudios(const std::string& value);
    // After a layout closed sources whose audio played ("slot|url" values,
    // "," between them): the audio selection of the current SetAudios line
    // again, so that the closed sources' audio goes on from audio-only
    // sources and every other source keeps its audio; a closed source that
    // the line does not name is added to it.
    void ResendAudios(const std::string& closed);
    // The "-1:volume,i:weight..." line of the mixer weights.
    std::string MixWeightLine() const;
    // The file that SaveCommand writes for a header ("" for none).
    std::string CommandFile(const std::string& header) const;
    // Stops the level report thread when one runs.
    void StopReportThread();
    // Makes the line the current one of its header (media.pelox slot 0, 1
    // or 2) and counts the change for the auto-save.
    void StoreMediaLine(int slot, std::string& current, const std::string& line);
    // A Get* reply: the stored Set* line under the request's header, or
    // {header;wall} when nothing is stored.
    std::string StoredLineReply(const std::string& stored, const char* set_header, const std::string& header) const;
    // The layer item "source,url,x,y,w,h" over the whole node rectangle.
    std::string FullNodeLayer(const std::string& source, const std::string& url) const;
    // Applies {SetWindows;<wall>[;layer]}.
    void ApplyWindowsOf(const std::string& layer);
    // Deletes every source, audio-only source and transmit record.
    void FreeSources();
    // The line when it is a line of this node's wall, else "".
    std::string OfMyWall(const std::string& line) const;
    // After a change of the wall id: what belonged to the old wall ends.
    void LeaveWall();

    // Steps of SetWindows (chosen: the urls that get a decoder channel).
    // Close-all: every source deleted (their audio goes on from audio-only
    // sources), every channel freed, the window table emptied.
    void CloseAllWindows();
    // Release pass: taken channels whose url is not chosen are freed and
    // their sources deleted.
    void ReleaseChannels(const std::vector<std::string>& chosen);
    // The window's decoder channel: the one that shows its url (kept), or a
    // free one when its url is chosen; true when a channel was newly taken.
    bool TakeChannel(WND_INFO_S& W, const std::vector<std::string>& chosen);
    // A source that played another url closes it (its audio handed on).
    void CloseOldUrl(SignalSource* src, const std::string& url);
    // The audio-only source of the url gives its audio to src.
    void TakeAudioOnlySource(SignalSource* src, const std::string& url);
    // A window on a newly taken channel: its source plays the window's url;
    // false when the url's scheme gives no protocol (the window opens nothing).
    bool PlayNewWindow(const WND_INFO_S& W, SignalSource* src, bool* camera_changed);
    // Channel pass: every window of the table gets its channel and source
    // and is opened; true when a camera source started.
    bool ConnectWindows(const std::vector<std::string>& chosen);

    std::string m_mediaPath;       // /data/media.pelox, or ./media.pelox
    std::string m_serverDir;       // /data/server_data, or ./server_data
    std::string m_storageDir;      // <server dir>/storage, or ./storage
    std::string m_videowallPath;   // config_videowall.pelox
    std::string m_hostCfgPath;     // <storage>/config_host.cfg
    std::string m_picDataPath;     // <storage>/pic.dat
    std::string m_clientInfoPath;  // client.info
    std::string m_sceneMapPath;    // scenes.map
    std::string m_scenePollPath;   // scenes.polling
    std::string m_pollPausePath;   // spol.pause
    std::string m_mixWeightPath;   // audiomix.weight

    std::atomic<int> m_pollPause{0};  // 1 while scene polling is paused (read by the polling thread)
    bool m_pollReplay = false;        // scenes.polling is being replayed at start-up
    std::atomic<int> m_volume{0};     // output volume in dB (read by the level report thread)

    std::string m_curWindows;   // the current SetWindows line
    std::string m_curAudios;    // the current SetAudios line
    std::string m_curTransmit;  // the current SetTransmit line

    std::map<int, SignalSource*> m_signals;   // decoder channel -> source of the windows
    std::vector<VDCHN_STATUS_S> m_vdChn;      // one per decoder channel
    std::vector<SignalSource*> m_audioSources;  // audio-only sources of SetAudios
    std::vector<SignalSource*> m_transmits;     // re-multicast routes of SetTransmit

    std::unordered_map<std::string, std::string> m_clientInfo;

    // The scene table and the video-wall id are also read by the polling
    // thread: both are changed (and read there) under m_sceneLock.
    // Order: m_sceneLock is a leaf but for the logger's output lock (a
    // scene not found is logged under it). It is held only to copy in or
    // out: scenes.map is written, a scene's lines are run and the polling
    // thread sends its call with the lock let go, so neither the settings
    // lock, nor a source's m_transmitLock, nor the display's or the
    // keeper's lock is ever taken under it.
    mutable std::mutex m_sceneLock;
    std::map<std::string, SCENE_INFO_S> m_scenes;
    int32_t m_sceneEditTime = -1;
    timespec m_sceneEditStamp{0, 0};

    std::string m_videoWallId = "-1";
    uint32_t m_wallW = 0;
    uint32_t m_wallH = 0;
    int32_t m_nodeX = 0;
    int32_t m_nodeY = 0;
    uint32_t m_nodeW = 1920;
    uint32_t m_nodeH = 1080;

    std::atomic<bool> m_pollRun{false};
    std::atomic<bool> m_reportRun{false};
    pthread_t m_pollThread = 0;
    pthread_t m_reportThread = 0;
    char m_reportIp[24] = {0};
    int m_reportPort = 0;
    int m_reportPeriod = 0;

    std::map<std::string, PeloxHandler> m_headerMap;
    MediaPeloxSave* m_save = nullptr;
    pelox_detail::TransferQueue* m_transfers = nullptr;  // UploadFile and DownloadFile
    Pelox* m_pelox = nullptr;
    UDPSocket* m_replySocket = nullptr;
};
