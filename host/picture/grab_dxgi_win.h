// The Windows screen through desktop duplication: the system tells which rectangles of an output
// changed and hands the output's picture over on the graphics card, so a small change costs a
// small copy and nothing is grabbed while the screen is still. The GDI method chain stands in
// where duplication is not offered (Wine, some remote sessions, too many duplications at once)
// and while a duplication is being recreated.
#pragma once
#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/picture/damage.h"
#include "host/picture/grab.h"
#include "host/picture/monitors.h"

namespace zc {

using Microsoft::WRL::ComPtr;

// A duplication of one output, with the device its frames live on.
struct OpenedDuplication {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    ComPtr<IDXGIOutputDuplication> dup;
    HRESULT hr = S_OK;   // why there is none
    std::string where;   // the call that failed, for the log ("DuplicateOutput", ...)
};

// Makes a duplication of the output whose desktop rectangle is `monitor`. Called on the capture
// task only; may be called again after a duplication was lost.
using OpenDuplication = std::function<OpenedDuplication(const Rect& monitor)>;

// The system's: the output of any adapter whose desktop rectangle is `monitor`, a device on
// that adapter, and IDXGIOutput1::DuplicateOutput. No such output fails with
// DXGI_ERROR_NOT_FOUND.
OpenedDuplication openSystemDuplication(const Rect& monitor);

// The name of a duplication failure for the log: "E_NOTIMPL", "DXGI_ERROR_ACCESS_LOST", ...,
// else the number in hexadecimal.
std::string hresultName(HRESULT hr);

// A pointer image as duplication hands it over (DXGI_OUTDUPL_POINTER_SHAPE_INFO and its bytes).
struct PointerShape {
    UINT type = 0;                 // DXGI_OUTDUPL_POINTER_SHAPE_TYPE_*
    int32_t width = 0, height = 0;  // the image's; a monochrome shape's bytes hold 2 x height rows
    int32_t pitch = 0;              // bytes per row
    POINT hotSpot{};
    std::vector<uint8_t> bytes;
};

// Draws `s` into `pic` with its top-left corner at (x, y) (duplication reports the pointer's
// position as that corner, the hot spot already taken off), clipped to the picture:
// monochrome shapes by their AND and XOR masks, colour shapes blended by their alpha, masked
// colour shapes replacing the pixel (mask 0) or XORed into it (mask 0xFF).
void drawPointerShape(RgbaPicture& pic, int32_t x, int32_t y, const PointerShape& s);

struct DuplicationOptions {
    // How long the frame thread waits in AcquireNextFrame before it looks at whether it must
    // stop: the longest a grabber's destruction waits.
    DWORD acquireTimeoutMs = 100;
    // After a failed recreation (the secure desktop refuses duplication while it shows), the
    // next try waits this long; grabs meanwhile are GDI's.
    std::chrono::milliseconds retryAfter{500};
};

// Serves the system grabber on Windows. tracksDamage() holds for as long as it lives: while it
// stands in with GDI (a lost duplication, a monitor that cannot be duplicated), it pokes the
// damage notify after each grab, so the capture loop keeps grabbing at its rate as with GDI
// alone.
class DuplicationGrabber : public Grabber {
public:
    // `gdi` serves whatever duplication cannot and must outlive this grabber. `log` gets one
    // line per event worth a line (a permanent fallback, a lost duplication).
    DuplicationGrabber(OpenDuplication open, Grabber& gdi, std::function<void(std::string_view)> log = nullptr,
                       DuplicationOptions options = {});
    DuplicationGrabber(DuplicationGrabber&&) = delete;
    ~DuplicationGrabber() override;

    // Opens the duplication of monitor 0 ahead of the first grab. False, with one log line
    // naming the reason, when this system cannot duplicate it for good (E_NOTIMPL,
    // DXGI_ERROR_UNSUPPORTED, DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, no such output, a rotated
    // output): the caller then uses GDI alone. Call before the first grab.
    bool start();

    Grab grab(int64_t index) override;
    bool tracksDamage() const override { return true; }
    void onDamage(std::function<void()> notify) override;
    // "Desktop Duplication" while its pictures come from duplication, else GDI's name.
    std::string methodName() const override;

    // Duplications made so far, the first included.
    uint64_t opens() const { return opens_; }

private:
    struct Session;
    void notify();
    // Opens a session for `r`; on failure decides whether it is for good.
    void open(const Rect& r);
    void closeSession();
    Grab fromGdi(int64_t index);
    void setMethod(bool duplication);

    OpenDuplication open_;
    Grabber& gdi_;
    std::function<void(std::string_view)> log_;
    DuplicationOptions options_;

    std::mutex notifyMx_;
    std::function<void()> notify_;

    std::unique_ptr<Session> session_;
    Rect sessionRect_{};
    bool sessionRectSet_ = false;
    bool givenUp_ = false;  // duplication will not be tried again
    std::chrono::steady_clock::time_point nextTry_{};
    uint64_t opens_ = 0;

    ScreenPictures pictures_;
    bool lastFromDuplication_ = false;
    // Where the pointer was drawn into the newest picture (empty: nowhere).
    PixelRect drawnPointer_{};
    uint64_t drawnShape_ = 0;

    mutable std::mutex nameMx_;
    bool usingDuplication_ = false;
};

}  // namespace zc
