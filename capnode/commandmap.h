// The JSON command interpreter of capnode. The control receive thread hands
// every named item of a control text to ProcessCmd: "Type" and "Function"
// are kept (from one message to the next), "Params" sets the per-message
// switches ("controlled": the nodes a command is meant for, "receiver":
// where the replies go), and "Value" runs the handler registered for the
// kept Function with the "Value" item. The handlers change settings and the
// media pipeline and answer the sender (gClientIP:gClientPort) by UDP.
//
// The handlers live in files by command group: commandmap_venc.cpp
// (encoders), commandmap_audio.cpp, commandmap_system.cpp (network, node,
// files, settings read-back), commandmap_stream.cpp (multicast targets and
// snapshots), commandmap_output.cpp (loop-out, crop, overlay),
// commandmap_sync.cpp (frame sync, input sync), commandmap_diag.cpp (section
// reports), commandmap_gpio.cpp (GPIO pins and registers).
#pragma once

#include <map>
#include <string>

#include "cJSON.h"
#include "command_envelope.h"
#include "command_members.h"

class UDPSocket;

namespace capnode {

// Reply formats: the Function name fills "%s", an error code "%05d".
extern const char kAckOkFormat[];
extern const char kAckErrFormat[];
// Error codes of the error acknowledgement.
constexpr int kAckErrGpio = members::kCodeValue;      // setGpioReg: a value missing or in a wrong format
constexpr int kAckErrRemoveFile = members::kCodeFile;  // removeFile: removal refused
// Any other command with a value its member's row refuses
// (command_members.h) answers with the code of a value in a wrong format.
constexpr int kAckErrValue = kAckErrGpio;

// The envelope keywords and the walk of the Function table:
// command_envelope.h.
class CommandMap : public nodecore::CommandEnvelope<CommandMap> {
    friend class nodecore::CommandEnvelope<CommandMap>;

public:
    CommandMap();
    ~CommandMap();
    CommandMap(const CommandMap&) = delete;
    CommandMap& operator=(const CommandMap&) = delete;

    // Type and Function: the envelope. ProcessCmd is the envelope's, with
    // the count of refused values started afresh for every "Value".
    bool ProcessCmd(const std::string& key, cJSON* item);
    // This node's eth0 address as read once at construction ("" when none).
    const char* OwnAddress() const { return m_ownIp.c_str(); }

    // One datagram (the text without NUL) to gClientIP:gClientPort; true
    // when sent or when there is no reply address, false when the send
    // failed.
    bool LetMeTellYou(const std::string& text);
    // The success form with the Function name, and the error form with the
    // code and the Function name.
    bool ACK(const char* format, const std::string& function);
    bool ACK(const char* format, int code, const std::string& function);
    // A section report: the tag, a newline and the whole file, as one
    // datagram to the reply way of the item ("echo" or "address@port").
    bool SendFileMsg(cJSON* way, const std::string& path, const std::string& tag);
    // Empties the kept Type and Function (nothing calls it: both keep their
    // values from one message to the next).
    void ClearCmdTypeAndFunc();

private:
    // "receiver" of this message's Params: where the replies go.
    void TakeParams(cJSON* item);

    // Encoders.
    bool SetVencHandler(cJSON* value);
    bool InsertIDR(cJSON* value);
    bool SetGop(cJSON* value);
    // Audio.
    bool SetAudioHandler(cJSON* value);
    bool SetAuMulticastHandler(cJSON* value);
    bool AuReadBackHandler(cJSON* value);
    // System and files.
    bool SetNetHandler(cJSON* value);
    bool SetBasicConfigHandler(cJSON* value);
    bool SetHardwareNameHandler(cJSON* value);
    bool RemoveFileHandler(cJSON* value);
    bool DeleteConfigHandler(cJSON* value);
    bool SeqHandler(cJSON* value);
    // Stream targets and snapshots.
    bool SetMulticastHandler(cJSON* value);
    bool SetMcastConnect(cJSON* value);
    bool SetSnapMulticastHandler(cJSON* value);
    bool SetSnapHandler(cJSON* value);
    // Output, crop, overlay.
    bool SetVoHandler(cJSON* value);
    bool SetViCropHandler(cJSON* value);
    bool SetOsdHandler(cJSON* value);
    // Sync.
    bool SetPacerHandler(cJSON* value);
    bool SetViSyncHandler(cJSON* value);
    // Diagnostics.
    bool GetLogHandler(cJSON* value);
    bool GetMsgHandler(cJSON* value);
    bool GetShellHandler(cJSON* value);
    // GPIO and registers.
    bool SetSysGPIOHandler(cJSON* value);

    // A data reply: the tree printed unformatted and sent, then deleted.
    bool SendJson(cJSON* root);
    // The success acknowledgement of the kept Function, or the error form
    // (with the code of the refusing member's row) when a value of this
    // item was refused.
    void AckOk();
    // The system summary of getSystemMsg as its text.
    std::string SystemSummary();

    UDPSocket* m_udp = nullptr;
};

}  // namespace capnode
