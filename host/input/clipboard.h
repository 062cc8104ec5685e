// Clipboard sync: Unicode text copied on the PC goes to every viewer as 'C', and a viewer's
// text is put on the PC's clipboard without coming back as an echo.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/queue.h"
#include "host/link/hub.h"

namespace zc {

inline constexpr size_t kMaxClipUnits = 1048576;   // read from the clipboard at most
inline constexpr size_t kMaxClipSend = 60000;      // bytes of UTF-8 published at most
inline constexpr std::chrono::milliseconds kClipPoll{600};

// The system clipboard's Unicode text, one short access per call.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Moves on every change of the clipboard's content, by anyone.
    virtual uint32_t sequence() = 0;
    // The Unicode text's units up to its first NUL, at most kMaxClipUnits; nothing when there is
    // no Unicode text or the clipboard cannot be opened.
    virtual std::optional<std::u16string> readText() = 0;
    // Makes the units (without terminator) the clipboard's only content; false when not placed.
    virtual bool writeText(std::u16string_view units) = 0;
};

// A clipboard inside this process: what tests use, and the process clipboard of native builds.
class MemoryClipboard final : public Clipboard {
public:
    uint32_t sequence() override;
    std::optional<std::u16string> readText() override;
    bool writeText(std::u16string_view units) override;
    // What another program would do: copy text (NULs and all), copy something that is not
    // text, or hold the clipboard open so that nobody else gets in.
    void copyText(std::u16string units);
    void copyNonText();
    void setBusy(bool busy);
    std::optional<std::u16string> content();

private:
    std::mutex m_;
    uint32_t seq_ = 1;
    bool busy_ = false;
    std::optional<std::u16string> text_;
};

// The process's clipboard: the system's on Windows.
Clipboard& systemClipboard();

// The clipboard's text as UTF-8 (unpaired surrogates as U+FFFD); empty when there is none.
std::string getClipboard(Clipboard& cb);
// Records the text as the last one this host placed, then puts it on the clipboard (invalid
// bytes as U+FFFD). A clipboard that cannot be opened is left as it was.
void setClipboard(Clipboard& cb, std::string_view utf8);
// The text most recently given to setClipboard (empty at start).
std::string lastClip();

// The 'C' message for text read from the clipboard after a change, or null when it is not to
// be sent: empty, what this host placed last, or longer than kMaxClipSend bytes. Invalid UTF-8
// is dropped from what is sent.
SharedBytes clipMessage(std::string_view text);

// One poll: when the sequence number differs from `seen`, reads the text and publishes it on
// `hub` if clipMessage gives a message. Returns the number to compare with next time.
uint32_t clipboardPoll(Clipboard& cb, Hub& hub, uint32_t seen);

// Polls the clipboard every `period` and publishes each readable new text on `hub`. What the
// clipboard holds at the start is never sent, and a change that cannot be read is not tried
// again. Runs until `stop` closes (never, without one); an unexpected fault ends it quietly.
void clipboardLoop(Clipboard& cb, Hub& hub, std::chrono::milliseconds period,
                   const DoneSignal* stop = nullptr);

// The process-wide forms: the system clipboard, the aux hub, a 600 ms poll.
std::string getClipboard();
void setClipboard(std::string_view utf8);
// Runs for the life of the process; start it once, on its own thread, before viewers are served.
void clipboardLoop();

}  // namespace zc
