// MediaJsonSave: the saved media state of the JSON protocol (media.json)
// and its auto-save and broadcast thread.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commandmap.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "udpsocket.h"

namespace {

const char kTag[] = "COMMAND_JSON";
const char kBroadcastGroup[] = "224.168.1.0";
const unsigned kBroadcastPort = 19999;

// cJSON_IsString is false for a null item, so the result of a member lookup can be passed in
// unchecked; an absent member simply does not match.
bool TextIs(const cJSON* item, const char* text) {
    return cJSON_IsString(item) && item->valuestring != nullptr && std::strcmp(item->valuestring, text) == 0;
}

bool FunctionIs(const cJSON* entry, const char* function) {
    return cJSON_IsObject(entry) && TextIs(cJSON_GetObjectItemCaseSensitive(entry, "Function"), function);
}

// The number member key of an element equals the number n.
bool KeyEquals(const cJSON* element, const char* key, double n) {
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(element, key);
    // The comparison is exact, between doubles: an int id such as 7 converts without loss and
    // matches a saved 7, but not 7.5. A missing or non-number member matches nothing.
    return cJSON_IsNumber(m) && m->valuedouble == n;
}

// The printed text belongs to cJSON's allocator, so it is copied and then released with
// cJSON_free. An absent item prints as null and gives an empty string, which HasRoomFor counts as
// 0 bytes.
std::string Compact(const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

}  // namespace

// The document is an array owned by this object, with one entry per function: Type, Function, for
// windows possibly Params, and Value. Command handling changes it while the auto-save thread
// prints it, so both sides take the mutex.
MediaJsonSave::MediaJsonSave() : document(cJSON_CreateArray()) {}

MediaJsonSave::~MediaJsonSave() {
    // The thread must end before the lock is taken: it needs the same mutex to save and print, and
    // would otherwise block while this side waits for it.
    StopThread();
    std::lock_guard<std::mutex> lock(mutex);
    DropPendingLocked();
    cJSON_Delete(document);
    document = nullptr;
}

// A pending Params that an entry holds is freed with the document; one that
// none holds is freed here.
void MediaJsonSave::DropPendingLocked() {
    if (pendingParams == nullptr) return;
    bool held = false;
    cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, document) {
        // Pointer identity decides, not content: SmartCopy puts pendingParams itself into the
        // entry and keeps the pointer, so freeing it here would leave the entry with a dangling
        // member.
        if (cJSON_GetObjectItemCaseSensitive(entry, "Params") == pendingParams) held = true;
    }
    if (!held) cJSON_Delete(pendingParams);
    pendingParams = nullptr;
}

// The caller holds the mutex, and the returned pointer is good only until the entry is removed or
// the mutex released. The first match is enough because SmartCopy appends an entry only when this
// search finds none.
cJSON* MediaJsonSave::FindEntryLocked(const char* function) {
    cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, document) {
        if (FunctionIs(entry, function)) return entry;
    }
    return nullptr;
}

bool MediaJsonSave::HasRoomFor(const char* function, const cJSON* value, int copies) {
    std::lock_guard<std::mutex> lock(mutex);
    // The extra byte is the NUL that the broadcast sends after the compact text.
    size_t size = Compact(document).size() + 1;
    const size_t add = Compact(value).size() * static_cast<size_t>(copies < 1 ? 1 : copies);
    // These two functions have their Value replaced whole by SmartCopy, so the old Value's bytes
    // are taken off first. With 900 bytes counted, an old Value of 200 and a new one of 300, the
    // sum tested is 700 + 300 = 1000. For other functions the new Value is counted on top, even
    // where it will replace saved elements.
    if (std::strcmp(function, "openAudio") == 0 || std::strcmp(function, "setSignalPriority") == 0) {
        const cJSON* entry = FindEntryLocked(function);
        const size_t old = entry != nullptr ? Compact(cJSON_GetObjectItemCaseSensitive(entry, "Value")).size() : 0;
        // The sizes are unsigned, so a plain subtraction below zero would wrap to a huge number
        // and refuse everything.
        size = size > old ? size - old : 0;
    }
    if (size + add <= kMaxDocument) return true;
    elog_e(kTag, "%s: the saved media state would pass %zu bytes: refused", function, kMaxDocument);
    return false;
}

// Takes ownership of params_copy. The Params wait here until SmartCopy stores a "setWindowList";
// an earlier set that no entry took is freed first.
void MediaJsonSave::SetPendingParams(cJSON* params_copy) {
    std::lock_guard<std::mutex> lock(mutex);
    DropPendingLocked();
    pendingParams = params_copy;
}

// Stores a copy of value, which stays the caller's. Depending on the function and on whole, the
// saved Value is replaced outright or merged element by element; a null value leaves an existing
// Value as it is and can still update the window Params.
void MediaJsonSave::SmartCopy(const char* function, const char* type, cJSON* value, bool whole) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool windows = std::strcmp(function, "setWindowList") == 0;
    cJSON* entry = FindEntryLocked(function);
    if (entry == nullptr) {
        entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "Type", type);
        cJSON_AddStringToObject(entry, "Function", function);
        // Params goes in before Value to give the member order of the saved entries. The entry now
        // owns it, though pendingParams still points to it.
        if (windows && pendingParams != nullptr) cJSON_AddItemToObject(entry, "Params", pendingParams);
        cJSON_AddItemToObject(entry, "Value", value != nullptr ? cJSON_Duplicate(value, 1) : cJSON_CreateNull());
        cJSON_AddItemToArray(document, entry);
        return;
    }

    cJSON* saved = cJSON_GetObjectItemCaseSensitive(entry, "Value");
    if (value != nullptr && saved != nullptr) {
        whole = whole || std::strcmp(function, "openAudio") == 0 || std::strcmp(function, "setSignalPriority") == 0;
        // An empty saved array has nothing to merge with, so the new Value is taken over as it
        // stands.
        if (whole || (cJSON_IsArray(saved) && cJSON_GetArraySize(saved) == 0)) {
            cJSON_ReplaceItemInObjectCaseSensitive(entry, "Value", cJSON_Duplicate(value, 1));
        } else {
            // Signals merge by "id" and windows by "vochn". Saved ids 1, 2 merged with new ids 2,
            // 3 give 1, 2, 3, with 2 replaced in its place. Other functions have no key, so all
            // their elements count as keyless and a non-empty new Value replaces the saved
            // elements.
            const char* key = std::strcmp(function, "setSignalList") == 0 ? "id" : windows ? "vochn" : nullptr;
            cJSON* element = nullptr;
            // Elements without a key are replaced by those of the new Value,
            // never merged again (a replay of the saved state must not grow it).
            bool keyless = false;
            cJSON_ArrayForEach(element, value) {
                if (key == nullptr || !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(element, key))) keyless = true;
            }
            for (cJSON* old = keyless ? saved->child : nullptr; old != nullptr;) {
                // The successor is read first because old may be freed in this step.
                cJSON* next = old->next;
                if (key == nullptr || !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(old, key)))
                    cJSON_Delete(cJSON_DetachItemViaPointer(saved, old));
                old = next;
            }
            cJSON_ArrayForEach(element, value) {
                const cJSON* k = key != nullptr ? cJSON_GetObjectItemCaseSensitive(element, key) : nullptr;
                int index = 0;
                bool replaced = false;
                if (cJSON_IsNumber(k)) {
                    cJSON* old = nullptr;
                    cJSON_ArrayForEach(old, saved) {
                        if (KeyEquals(old, key, k->valuedouble)) {
                            elog_d(kTag, "[Replace]old: %s, new: %s", Compact(old).c_str(), Compact(element).c_str());
                            cJSON_ReplaceItemInArray(saved, index, cJSON_Duplicate(element, 1));
                            replaced = true;
                            // The replacement has freed old, so the walk must not go on from it.
                            break;
                        }
                        ++index;
                    }
                }
                if (!replaced) {
                    elog_d(kTag, "[Add]new: %s", Compact(element).c_str());
                    cJSON_AddItemToArray(saved, cJSON_Duplicate(element, 1));
                }
            }
        }
    }

    if (windows && pendingParams != nullptr) {
        cJSON* params = cJSON_GetObjectItemCaseSensitive(entry, "Params");
        // When the entry already holds this very item, replacing it would free the item being put
        // in.
        if (params != pendingParams) {
            if (params != nullptr) {
                cJSON_ReplaceItemInObjectCaseSensitive(entry, "Params", pendingParams);
            } else {
                // Keep the member order Type, Function, Params, Value.
                cJSON* v = cJSON_DetachItemFromObjectCaseSensitive(entry, "Value");
                cJSON_AddItemToObject(entry, "Params", pendingParams);
                if (v != nullptr) cJSON_AddItemToObject(entry, "Value", v);
            }
        }
    }
}

// An id of -1 removes the entire entry of the function; any other id removes one element.
bool MediaJsonSave::SmartClearJsonModule(const char* function, int id) { return Clear(function, id, id == -1); }

// Here -1 has no special meaning and is looked up like any other id.
bool MediaJsonSave::ClearElement(const char* function, int id) { return Clear(function, id, false); }

bool MediaJsonSave::Clear(const char* function, int id, bool whole) {
    std::string name = function;
    // A close command works on the entry its set command saved: "closeWindowList" becomes
    // "setWindowList". Names without that prefix are used unchanged.
    if (name.compare(0, 5, "close") == 0) name = "set" + name.substr(5);
    std::lock_guard<std::mutex> lock(mutex);
    cJSON* entry = FindEntryLocked(name.c_str());
    if (entry == nullptr) return true;
    bool remove = whole;
    if (!remove) {
        cJSON* saved = cJSON_GetObjectItemCaseSensitive(entry, "Value");
        if (!cJSON_IsArray(saved)) return true;
        const char* key = name == "setSignalList" ? "id" : name == "setWindowList" ? "vochn" : nullptr;
        if (key != nullptr) {
            int index = 0;
            cJSON* element = nullptr;
            cJSON_ArrayForEach(element, saved) {
                if (KeyEquals(element, key, id)) {
                    cJSON_DeleteItemFromArray(saved, index);
                    break;
                }
                ++index;
            }
        }
        // An entry goes with its last element, so the document keeps no empty list behind after a
        // clear. For a function without a key this is the one way an element clear removes
        // anything.
        remove = cJSON_GetArraySize(saved) == 0;
    }
    if (remove) {
        // The pointer is dropped before the entry is freed; otherwise a later DropPendingLocked
        // would find no holder and free the same item again.
        if (pendingParams != nullptr && cJSON_GetObjectItemCaseSensitive(entry, "Params") == pendingParams)
            pendingParams = nullptr;  // freed with its entry
        cJSON_Delete(cJSON_DetachItemViaPointer(document, entry));
    }
    return true;
}

// Removes a signal from the saved audio selection, which has three forms: a single numeric
// "signal_id", a single "uri" text, which names no signal and is left alone, or a "mix" array of
// sources and weights.
void MediaJsonSave::DropAudioSignal(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    cJSON* entry = FindEntryLocked("openAudio");
    if (entry == nullptr) return;
    cJSON* value = cJSON_GetObjectItemCaseSensitive(entry, "Value");
    const cJSON* sid = cJSON_GetObjectItemCaseSensitive(value, "signal_id");
    if (cJSON_IsNumber(sid)) {
        // The signal played alone: with it gone nothing of the selection plays.
        if (sid->valuedouble == id) cJSON_Delete(cJSON_DetachItemViaPointer(document, entry));
        return;
    }
    if (cJSON_IsString(cJSON_GetObjectItemCaseSensitive(value, "uri"))) return;
    cJSON* mix = cJSON_GetObjectItemCaseSensitive(value, "mix");
    if (!cJSON_IsArray(mix)) return;
    // The slots the signal held, as a replay counts them: every saved id
    // and every text of "uri" takes the next one.
    std::vector<int> slots;
    // The count runs on across all elements of the mix. With ids [5, 7], then a "uri" list of one
    // text, then ids [7], dropping 7 gives slots 1 and 3.
    int n = 0;
    cJSON* element = nullptr;
    cJSON_ArrayForEach(element, mix) {
        cJSON* ids = cJSON_GetObjectItemCaseSensitive(element, "signal_id");
        if (cJSON_IsArray(ids)) {
            for (cJSON* e = ids->child; e != nullptr;) {
                cJSON* next = e->next;
                if (cJSON_IsNumber(e)) {
                    // Its slot as saved (the weights' index), also when the
                    // signal held more than one.
                    if (e->valuedouble == id) {
                        slots.push_back(n);
                        cJSON_Delete(cJSON_DetachItemViaPointer(ids, e));
                    }
                    // A removed id is counted too, so that later slots keep the numbers the saved
                    // weights were written for.
                    ++n;
                }
                e = next;
            }
        }
        const cJSON* uris = cJSON_GetObjectItemCaseSensitive(element, "uri");
        const cJSON* u = nullptr;
        if (cJSON_IsArray(uris)) cJSON_ArrayForEach(u, uris) n += cJSON_IsString(u) ? 1 : 0;
    }
    // The weights of the slots after it move down with their sources.
    for (auto k = slots.rbegin(); k != slots.rend(); ++k) {
        cJSON_ArrayForEach(element, mix) {
            cJSON* weight = cJSON_GetObjectItemCaseSensitive(element, "weight");
            if (cJSON_IsArray(weight) && cJSON_GetArraySize(weight) > *k) cJSON_DeleteItemFromArray(weight, *k);
        }
    }
}

// Copies weight into each mix element that already has one; the caller keeps its own. When no
// element of the mix has a weight, one element holding just the weight is appended.
bool MediaJsonSave::ReplaceAudioWeight(cJSON* weight, const char* function) {
    std::lock_guard<std::mutex> lock(mutex);
    cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, document) {
        if (!FunctionIs(entry, function)) continue;
        cJSON* mix = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(entry, "Value"), "mix");
        if (!cJSON_IsArray(mix)) continue;
        bool had = false;
        cJSON* element = nullptr;
        cJSON_ArrayForEach(element, mix) {
            if (cJSON_GetObjectItemCaseSensitive(element, "weight") != nullptr) {
                cJSON_ReplaceItemInObjectCaseSensitive(element, "weight", cJSON_Duplicate(weight, 1));
                had = true;
            }
        }
        if (!had) {
            cJSON* added = cJSON_CreateObject();
            cJSON_AddItemToObject(added, "weight", cJSON_Duplicate(weight, 1));
            cJSON_AddItemToArray(mix, added);
        }
    }
    return true;
}

void MediaJsonSave::ClearDocument() {
    std::lock_guard<std::mutex> lock(mutex);
    // This has to come before the delete, as it walks the document to see whether an entry holds
    // the pending Params.
    DropPendingLocked();
    cJSON_Delete(document);
    document = cJSON_CreateArray();
}

void MediaJsonSave::Restart() {
    // With the old thread stopped first, the counters and flags below are reset without it reading
    // them halfway. run must be true again before StartThread, because the new thread leaves its
    // loop as soon as it reads false.
    StopThread();
    ClearDocument();
    changeCnt = -1;
    unsaved = false;
    run = true;
    StartThread();
}

void MediaJsonSave::SaveJson() {
    std::lock_guard<std::mutex> lock(mutex);
    SaveJsonLocked();
}

// The caller holds the mutex. unsaved is cleared only after a successful write, so after a failed
// one a reload still sees it set and calls SaveJson before reading the file.
void MediaJsonSave::SaveJsonLocked() {
    char* text = cJSON_Print(document);
    // Written whole beside the file and renamed over it: a crash during the
    // save leaves the previous document.
    const bool ok = WriteSthFileSafe(path, text != nullptr ? text : "") != 0;
    cJSON_free(text);
    if (!ok) {
        elog_e(kTag, "save media config failed.Can't open %s", path);
        return;
    }
    unsaved = false;
    elog_i(kTag, "save media.json config succeed");
}

std::string MediaJsonSave::PrintCompact() {
    std::lock_guard<std::mutex> lock(mutex);
    return Compact(document);
}

// Each cycle of about two seconds compares the change counter with the last one and broadcasts the
// state, changed or not. The file is written only after a cycle without a new change, so a burst
// of commands costs one write: a counter going from -1 to 3 marks the cycle pending, and still 3 a
// cycle later it is saved and reset to 0.
void* MediaJsonSave::timer_autosave(void* arg) {
    MediaJsonSave* self = static_cast<MediaJsonSave*>(arg);
    int last = self->changeCnt.load();
    bool pending = false;
    bool unsent = false;

    UDPSocket* sock = new UDPSocket();
    sock->CreateUDPClient(kBroadcastGroup, kBroadcastPort, true, false);
    sock->AddMemberShip(kBroadcastGroup, Settings().gSysEthUser.c_str(), true, 0);
    sock->BindLocalAddr(Settings().gSysEthUser.c_str(), 0, true);
    sock->SetRevBuf(32);
    self->broadcast = sock;

    while (self->run.load()) {
        // Two seconds, in steps so that the owner's teardown need not wait long.
        for (int i = 0; i < 40 && self->run.load(); ++i) usleep(50 * 1000);
        if (!self->run.load()) break;

        int current = self->changeCnt.load();
        if (current != last) {
            pending = true;
        } else if (pending) {
            self->SaveJson();
            // A change counted during the write keeps the cycle open.
            int expected = current;
            // If the counter moved from 3 to 4 during the write, the exchange fails and puts 4
            // into expected. That becomes the new base with pending still set, so the next quiet
            // cycle saves again.
            if (self->changeCnt.compare_exchange_strong(expected, 0)) {
                current = 0;
                pending = false;
            } else {
                current = expected;
            }
        }

        std::string text = self->PrintCompact();
        const bool sent = sock->SendTo(text.c_str(), static_cast<long>(text.size() + 1)) >= 0;  // with its NUL
        if (!sent && !unsent)
            elog_w(kTag, "media state broadcast of %zu bytes not sent: %s", text.size() + 1, std::strerror(errno));
        unsent = !sent;  // one line per run of failed sends
        last = current;
    }

    // The shared pointer is cleared before the socket is deleted, so that it does not keep
    // pointing at freed memory.
    self->broadcast = nullptr;
    delete sock;
    // This is the last use of self: once the flag is set, the owner may go on and destroy the
    // object.
    self->threadDone.store(true);
    return nullptr;
}

void MediaJsonSave::StartThread() {
    // Cleared before the thread exists; done afterwards, it could overwrite the true of a thread
    // that had already ended.
    threadDone.store(false);
    tid = CreateThread(&MediaJsonSave::timer_autosave, 40, SCHED_FIFO, true, this, "json-save");
    if (tid == 0) {
        elog_e(kTag, "media.json auto-save thread not started");
        // With no thread to report its end, StopThread would otherwise wait out its full time.
        threadDone.store(true);
    }
}

// Waits at most 400 steps of 10 ms, 4 seconds, while the thread's sleep looks at run every 50 ms.
// Call it without holding the mutex, which the thread may need to finish its cycle.
void MediaJsonSave::StopThread() {
    run.store(false);
    // The thread is detached: wait for it to say it has ended.
    for (int i = 0; i < 400 && !threadDone.load(); ++i) usleep(10 * 1000);
}
