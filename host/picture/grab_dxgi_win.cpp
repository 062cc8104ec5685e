/*
 * Serves Windows screen pictures from DXGI desktop duplication and falls back on a GDI grabber.
 * openSystemDuplication finds the output and device for a monitor. A Session then runs a frame
 * thread that copies each frame's changed rectangles into a CPU-side BGRX mirror and records the
 * pointer's state, under the session mutex. DuplicationGrabber::grab takes that pending damage and
 * adds the pointer's old and new areas. It copies only the needed rectangles into a draft from
 * ScreenPictures, draws the pointer and commits. Lost or missing sessions, a session without its
 * first frame yet, and monitors that cannot be duplicated go to GDI with full damage. Permanent
 * failures turn duplication off for good, and temporary ones are retried after a delay.
 */
#include "host/picture/grab_dxgi_win.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/core/log.h"

namespace zc {

std::string hresultName(HRESULT hr) {
    switch (hr) {
    case E_NOTIMPL: return "E_NOTIMPL";
    case E_ACCESSDENIED: return "E_ACCESSDENIED";
    case E_INVALIDARG: return "E_INVALIDARG";
    case DXGI_ERROR_UNSUPPORTED: return "DXGI_ERROR_UNSUPPORTED";
    case DXGI_ERROR_NOT_CURRENTLY_AVAILABLE: return "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE";
    case DXGI_ERROR_ACCESS_LOST: return "DXGI_ERROR_ACCESS_LOST";
    case DXGI_ERROR_NOT_FOUND: return "DXGI_ERROR_NOT_FOUND";
    case DXGI_ERROR_INVALID_CALL: return "DXGI_ERROR_INVALID_CALL";
    case DXGI_ERROR_DEVICE_REMOVED: return "DXGI_ERROR_DEVICE_REMOVED";
    case DXGI_ERROR_SESSION_DISCONNECTED: return "DXGI_ERROR_SESSION_DISCONNECTED";
    // An unnamed code is shown as 0x followed by eight zero-padded hex digits.
    default: return fmt::format("{:#010x}", uint32_t(hr));
    }
}

OpenedDuplication openSystemDuplication(const Rect& monitor) {
    OpenedDuplication o;
    // Clears whatever was already opened, so a failure returns no device or context, only the code
    // and the failing call.
    auto fail = [&](HRESULT hr, const char* where) {
        o = OpenedDuplication{};
        o.hr = hr;
        o.where = where;
        return o;
    };
    ComPtr<IDXGIFactory1> factory;
    HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory));
    if (FAILED(hr)) return fail(hr, "CreateDXGIFactory1");
    ComPtr<IDXGIAdapter1> adapter;
    // Both loops stop only at DXGI_ERROR_NOT_FOUND; the first attached output whose desktop
    // rectangle equals the monitor wins.
    for (UINT a = 0; factory->EnumAdapters1(a, &adapter) != DXGI_ERROR_NOT_FOUND; a++) {
        ComPtr<IDXGIOutput> output;
        for (UINT i = 0; adapter->EnumOutputs(i, &output) != DXGI_ERROR_NOT_FOUND; i++) {
            DXGI_OUTPUT_DESC desc{};
            if (FAILED(output->GetDesc(&desc)) || !desc.AttachedToDesktop) continue;
            const RECT& c = desc.DesktopCoordinates;
            if (Rect{c.left, c.top, c.right, c.bottom} != monitor) continue;
            ComPtr<IDXGIOutput1> output1;
            if (FAILED(hr = output.As(&output1))) return fail(hr, "IDXGIOutput1");
            // A device on the output's own adapter: duplication refuses a device of another.
            hr = D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                   &o.device, nullptr, &o.context);
            if (FAILED(hr)) return fail(hr, "D3D11CreateDevice");
            if (FAILED(hr = output1->DuplicateOutput(o.device.Get(), &o.dup))) return fail(hr, "DuplicateOutput");
            return o;
        }
    }
    return fail(DXGI_ERROR_NOT_FOUND, "no output has the monitor's rectangle");
}

void drawPointerShape(RgbaPicture& pic, int32_t x, int32_t y, const PointerShape& s) {
    const bool mono = s.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME;
    // A monochrome shape's rows hold the AND mask followed by the XOR mask, so only half of them
    // are drawn.
    const int32_t h = mono ? s.height / 2 : s.height;
    const size_t need = size_t(s.pitch) * size_t(mono ? 2 * h : h);
    // Shapes with bad sizes or too few bytes are skipped rather than read out of bounds.
    if (s.width <= 0 || h <= 0 || s.pitch <= 0 || s.bytes.size() < need) return;
    if (!mono && s.pitch < s.width * 4) return;
    // A monochrome row holds one bit per pixel, so pitch x 8 must cover the width.
    if (mono && s.pitch * 8 < s.width) return;
    // Clips the shape to the picture; sy and sx then index the shape from its own top-left corner.
    const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int32_t x1 = std::min(x + s.width, pic.width), y1 = std::min(y + h, pic.height);
    for (int32_t py = y0; py < y1; py++) {
        const int32_t sy = py - y;
        uint8_t* d = pic.px.data() + (size_t(py) * size_t(pic.width) + size_t(x0)) * 4;
        for (int32_t px = x0; px < x1; px++, d += 4) {
            const int32_t sx = px - x;
            if (mono) {
                // The most significant bit is the leftmost of the byte's eight pixels.
                const int bit = 7 - (sx & 7);
                const bool andBit = (s.bytes[size_t(sy) * s.pitch + size_t(sx >> 3)] >> bit) & 1;
                const bool xorBit = (s.bytes[size_t(sy + h) * s.pitch + size_t(sx >> 3)] >> bit) & 1;
                // AND 0 with XOR 0 gives black and AND 0 with XOR 1 gives white. AND 1 keeps the
                // screen, and with XOR 1 inverts it.
                if (!andBit) d[0] = d[1] = d[2] = 0;
                if (xorBit) d[0] ^= 0xFF, d[1] ^= 0xFF, d[2] ^= 0xFF;
                continue;
            }
            const uint8_t* p = &s.bytes[size_t(sy) * s.pitch + size_t(sx) * 4];  // blue, green, red, alpha
            if (s.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR) {
                // The shape is BGRA and the picture RGBA, hence p[2] goes to d[0].
                if (p[3] == 0) d[0] = p[2], d[1] = p[1], d[2] = p[0];
                else d[0] ^= p[2], d[1] ^= p[1], d[2] ^= p[0];
                continue;
            }
            const unsigned a = p[3];
            // Rounded alpha blend: with alpha 128, a shape value of 255 over a screen value of 0
            // gives (32640 + 127) / 255 = 128.
            for (int c = 0; c < 3; c++) d[c] = uint8_t((p[2 - c] * a + d[c] * (255 - a) + 127) / 255);
        }
    }
}

namespace {

// Failures after which duplication is not tried again: the system does not offer it here.
bool forGood(HRESULT hr) { return hr != DXGI_ERROR_ACCESS_LOST && hr != E_ACCESSDENIED; }

// Overlap test on half-open rectangles. An empty rectangle never meets anything, and
// everything-damage meets any non-empty one.
bool meets(const Damage& d, const PixelRect& r) {
    if (r.empty()) return false;
    if (d.all()) return true;
    for (const PixelRect& q : d.rects())
        if (q.x0 < r.x1 && r.x0 < q.x1 && q.y0 < r.y1 && r.y0 < q.y1) return true;
    return false;
}

}  // namespace

// One duplication and the thread that takes its frames. The thread alone uses the device
// context; the capture task reads only the mirror and the pointer, under `m`.
struct DuplicationGrabber::Session {
    OpenedDuplication d;
    std::thread thread;
    std::atomic<bool> stop{false};

    std::mutex m;
    std::vector<uint8_t> screen;  // the output's picture: blue, green, red, x; width x 4 per row
    int32_t width = 0, height = 0;
    bool image = false;           // `screen` holds a whole picture
    Damage pending = Damage::nothing();  // changed in `screen` since the last grab took it
    // Set once by the frame thread as it exits; grab reads it and closes the session.
    bool lost = false;
    HRESULT lostHr = S_OK;
    bool pointerVisible = false;
    POINT pointerAt{};
    // Held as const and shared, so grab can draw a shape after unlocking while the thread installs
    // a newer one.
    std::shared_ptr<const PointerShape> shape;
    // Bumped on every new shape, so grab redraws the pointer even when its rectangle has not
    // changed.
    uint64_t shapeVersion = 0;

    // The frame thread's own.
    ComPtr<ID3D11Texture2D> staging;
    // Reused from frame to frame for the move and dirty rectangles.
    std::vector<uint8_t> metadata;

    void run(DuplicationGrabber* owner, DWORD timeoutMs);
    // Copies what the frame changed into the mirror; false when nothing visible changed.
    bool take(const DXGI_OUTDUPL_FRAME_INFO& fi, IDXGIResource* res, HRESULT& fatal);
    void markLost(HRESULT hr) {
        std::lock_guard<std::mutex> g(m);
        lost = true;
        lostHr = hr;
    }
};

void DuplicationGrabber::Session::run(DuplicationGrabber* owner, DWORD timeoutMs) {
    // stop is checked at least once per acquire timeout, which bounds how long closeSession's join
    // waits.
    while (!stop.load()) {
        DXGI_OUTDUPL_FRAME_INFO fi{};
        ComPtr<IDXGIResource> res;
        HRESULT hr = d.dup->AcquireNextFrame(timeoutMs, &fi, &res);
        if (hr == DXGI_ERROR_WAIT_TIMEOUT) continue;
        // Any failure other than a timeout ends the thread. notify wakes the capture loop, whose
        // next grab sees lost and falls back on GDI.
        if (FAILED(hr)) {
            markLost(hr);
            owner->notify();
            return;
        }
        HRESULT fatal = S_OK;
        const bool changed = take(fi, res.Get(), fatal);
        // take has copied everything it needs, so the frame is released before the next
        // AcquireNextFrame.
        res.Reset();
        d.dup->ReleaseFrame();
        if (fatal != S_OK) {
            markLost(fatal);
            owner->notify();
            return;
        }
        if (changed) owner->notify();
    }
}

bool DuplicationGrabber::Session::take(const DXGI_OUTDUPL_FRAME_INFO& fi, IDXGIResource* res, HRESULT& fatal) {
    bool changed = false;
    // A zero present time means the frame carries only pointer updates, with no new image.
    if (fi.LastPresentTime.QuadPart != 0 && res) {
        ComPtr<ID3D11Texture2D> tex;
        if (FAILED(res->QueryInterface(IID_PPV_ARGS(&tex)))) {
            fatal = DXGI_ERROR_UNSUPPORTED;
            return false;
        }
        D3D11_TEXTURE2D_DESC td{};
        tex->GetDesc(&td);
        // Only 32-bit BGRA frames match the mirror's layout; any other format ends the session.
        if (td.Format != DXGI_FORMAT_B8G8R8A8_UNORM && td.Format != DXGI_FORMAT_B8G8R8A8_UNORM_SRGB) {
            fatal = DXGI_ERROR_UNSUPPORTED;
            return false;
        }
        const int32_t w = int32_t(td.Width), h = int32_t(td.Height);
        D3D11_TEXTURE2D_DESC sd{};
        if (staging) staging->GetDesc(&sd);
        // The staging texture is recreated only when size or format changes, and is kept
        // otherwise.
        if (!staging || sd.Width != td.Width || sd.Height != td.Height || sd.Format != td.Format) {
            staging.Reset();
            sd = {};
            sd.Width = td.Width;
            sd.Height = td.Height;
            sd.MipLevels = 1;
            sd.ArraySize = 1;
            sd.Format = td.Format;
            sd.SampleDesc.Count = 1;
            sd.Usage = D3D11_USAGE_STAGING;
            sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            if (FAILED(d.device->CreateTexture2D(&sd, nullptr, &staging))) {
                fatal = DXGI_ERROR_UNSUPPORTED;
                return false;
            }
        }
        bool whole;
        {
            std::lock_guard<std::mutex> g(m);
            // No mirror yet or a new size means the whole output is copied, and the frame's
            // rectangles are not read.
            whole = !image || w != width || h != height;
        }
        // The frame's image is the whole output as it is now, so a moved area is read from
        // where it went and the area it left from where it was, like any other changed area.
        std::vector<PixelRect> rects;
        if (!whole && fi.TotalMetadataBufferSize > 0) {
            metadata.resize(fi.TotalMetadataBufferSize);
            UINT movesSize = 0, dirtySize = 0;
            HRESULT hm = d.dup->GetFrameMoveRects(UINT(metadata.size()),
                                                  reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(metadata.data()), &movesSize);
            // Move rectangles go first in the shared buffer; dirty rectangles get the space after
            // them.
            HRESULT hd = SUCCEEDED(hm) ? d.dup->GetFrameDirtyRects(UINT(metadata.size() - movesSize),
                                                                   reinterpret_cast<RECT*>(metadata.data() + movesSize),
                                                                   &dirtySize)
                                       : hm;
            // Unreadable metadata falls back on a whole copy rather than missing a change.
            if (FAILED(hm) || FAILED(hd)) {
                whole = true;
            } else {
                const auto* mv = reinterpret_cast<const DXGI_OUTDUPL_MOVE_RECT*>(metadata.data());
                for (size_t i = 0; i < movesSize / sizeof(DXGI_OUTDUPL_MOVE_RECT); i++) {
                    const RECT& to = mv[i].DestinationRect;
                    const POINT& from = mv[i].SourcePoint;
                    // The source area has the destination's size. A move from (0,0) to
                    // (100,100)-(200,150) marks (0,0)-(100,50) and (100,100)-(200,150).
                    rects.push_back({from.x, from.y, from.x + (to.right - to.left), from.y + (to.bottom - to.top)});
                    rects.push_back({to.left, to.top, to.right, to.bottom});
                }
                const auto* dr = reinterpret_cast<const RECT*>(metadata.data() + movesSize);
                for (size_t i = 0; i < dirtySize / sizeof(RECT); i++)
                    rects.push_back({dr[i].left, dr[i].top, dr[i].right, dr[i].bottom});
            }
        }
        if (whole) rects.assign(1, {0, 0, w, h});
        std::vector<PixelRect> kept;
        for (PixelRect r : rects) {
            // Rectangles are clipped to the output and empty ones dropped, so the copies below
            // stay inside both textures.
            r = {std::max(r.x0, 0), std::max(r.y0, 0), std::min(r.x1, w), std::min(r.y1, h)};
            if (!r.empty()) kept.push_back(r);
        }
        if (whole) {
            d.context->CopyResource(staging.Get(), tex.Get());
        } else {
            for (const PixelRect& r : kept) {
                D3D11_BOX box{UINT(r.x0), UINT(r.y0), 0, UINT(r.x1), UINT(r.y1), 1};
                d.context->CopySubresourceRegion(staging.Get(), 0, UINT(r.x0), UINT(r.y0), 0, tex.Get(), 0, &box);
            }
        }
        D3D11_MAPPED_SUBRESOURCE map{};
        // With nothing left to copy, the mirror and pending damage are untouched, and changed
        // stays false for the image.
        if (!kept.empty()) {
            if (FAILED(d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &map))) {
                fatal = DXGI_ERROR_UNSUPPORTED;
                return false;
            }
            std::lock_guard<std::mutex> g(m);
            if (whole) {
                screen.resize(size_t(w) * size_t(h) * 4);
                width = w;
                height = h;
                // A resized mirror holds nothing valid outside the copied area, so all of it
                // counts as changed.
                pending.addAll();
            }
            for (const PixelRect& r : kept) {
                const size_t n = size_t(r.x1 - r.x0) * 4;
                // Rows are read at the mapped RowPitch and written at the mirror's width x 4.
                for (int32_t y = r.y0; y < r.y1; y++)
                    std::memcpy(screen.data() + (size_t(y) * size_t(w) + size_t(r.x0)) * 4,
                                static_cast<const uint8_t*>(map.pData) + size_t(y) * map.RowPitch + size_t(r.x0) * 4, n);
                pending.add(r);
            }
            image = true;
            d.context->Unmap(staging.Get(), 0);
            changed = true;
        }
    }
    // A zero mouse update time means the pointer fields of this frame carry nothing new.
    if (fi.LastMouseUpdateTime.QuadPart != 0) {
        std::shared_ptr<PointerShape> next;
        if (fi.PointerShapeBufferSize > 0) {
            next = std::make_shared<PointerShape>();
            next->bytes.resize(fi.PointerShapeBufferSize);
            DXGI_OUTDUPL_POINTER_SHAPE_INFO si{};
            UINT got = 0;
            if (SUCCEEDED(d.dup->GetFramePointerShape(UINT(next->bytes.size()), next->bytes.data(), &got, &si))) {
                next->type = si.Type;
                next->width = int32_t(si.Width);
                next->height = int32_t(si.Height);
                next->pitch = int32_t(si.Pitch);
                next->hotSpot = si.HotSpot;
            } else {
                // A shape that cannot be read leaves the previous shape in place.
                next.reset();
            }
        }
        std::lock_guard<std::mutex> g(m);
        const bool visible = fi.PointerPosition.Visible != FALSE;
        // An invisible pointer's position is not tracked; showing, hiding or moving a visible
        // pointer counts as a change.
        if (visible != pointerVisible || (visible && (fi.PointerPosition.Position.x != pointerAt.x ||
                                                      fi.PointerPosition.Position.y != pointerAt.y)))
            changed = true;
        pointerVisible = visible;
        if (visible) pointerAt = fi.PointerPosition.Position;
        if (next) {
            shape = std::move(next);
            shapeVersion++;
            changed = true;
        }
    }
    return changed;
}

DuplicationGrabber::DuplicationGrabber(OpenDuplication open, Grabber& gdi, std::function<void(std::string_view)> log,
                                       DuplicationOptions options)
    : open_(std::move(open)),
      gdi_(gdi),
      log_(log ? std::move(log) : [](std::string_view s) { logLine(s); }),
      options_(options) {}

DuplicationGrabber::~DuplicationGrabber() { closeSession(); }

// Guarded because the frame thread calls notify concurrently.
void DuplicationGrabber::onDamage(std::function<void()> notify) {
    std::lock_guard<std::mutex> g(notifyMx_);
    notify_ = std::move(notify);
}

void DuplicationGrabber::notify() {
    std::lock_guard<std::mutex> g(notifyMx_);
    // The callback runs while notifyMx_ is held.
    if (notify_) notify_();
}

std::string DuplicationGrabber::methodName() const {
    std::lock_guard<std::mutex> g(nameMx_);
    return usingDuplication_ ? "Desktop Duplication" : gdi_.methodName();
}

void DuplicationGrabber::setMethod(bool duplication) {
    {
        std::lock_guard<std::mutex> g(nameMx_);
        // The status is written only when the source switches between duplication and GDI.
        if (usingDuplication_ == duplication) return;
        usingDuplication_ = duplication;
    }
    // The status line keeps the GDI method's number; /api/state gets the bare name.
    const std::string name = methodName();
    // An empty name means GDI has not yet given a picture, and the status is then left alone.
    if (!name.empty()) setCaptureStatus("capturing with " + name, duplication ? "Desktop Duplication" : "GDI");
}

void DuplicationGrabber::closeSession() {
    if (!session_) return;
    session_->stop = true;
    // The thread uses the Session through a raw pointer, so it must be joined before the Session
    // is destroyed.
    if (session_->thread.joinable()) session_->thread.join();
    session_.reset();
}

void DuplicationGrabber::open(const Rect& r) {
    opens_++;
    OpenedDuplication o = open_(r);
    HRESULT hr = o.hr;
    std::string where = o.where;
    // A reported success without a duplication is treated as a failure of DuplicateOutput.
    if (SUCCEEDED(hr) && !o.dup) hr = E_POINTER, where = "DuplicateOutput";
    if (SUCCEEDED(hr)) {
        DXGI_OUTDUPL_DESC desc{};
        o.dup->GetDesc(&desc);
        // Frames of a turned output come in the panel's orientation; GDI reads them upright.
        if (desc.Rotation != DXGI_MODE_ROTATION_IDENTITY && desc.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED)
            hr = DXGI_ERROR_UNSUPPORTED, where = "rotated output";
    }
    if (FAILED(hr)) {
        // Any failure except DXGI_ERROR_ACCESS_LOST and E_ACCESSDENIED stops duplication for good.
        // Those two are retried once retryAfter has passed.
        if (forGood(hr)) {
            givenUp_ = true;
            log_(fmt::format("Desktop Duplication unavailable ({}: {}): capturing with GDI", where, hresultName(hr)));
        } else {
            nextTry_ = std::chrono::steady_clock::now() + options_.retryAfter;
        }
        return;
    }
    session_ = std::make_unique<Session>();
    session_->d = std::move(o);
    sessionRect_ = r;
    Session* s = session_.get();
    // The thread receives the raw Session pointer; closeSession's join keeps it valid for the
    // thread's whole life.
    s->thread = std::thread([this, s, t = options_.acquireTimeoutMs] { s->run(this, t); });
}

bool DuplicationGrabber::start() {
    // Opens for monitor 0 unless a session exists or duplication was given up.
    if (!session_ && !givenUp_) open(grabRect(0));
    return !givenUp_;
}

Grab DuplicationGrabber::fromGdi(int64_t index) {
    Grab g = gdi_.grab(index);
    g.damage = Damage::everything();
    // Makes the next duplication picture a whole one, since the newest picture came from GDI.
    lastFromDuplication_ = false;
    setMethod(false);
    return g;
}

Grab DuplicationGrabber::grab(int64_t index) {
    const Rect r = grabRect(index);
    // Another monitor needs another duplication; the old session is closed before a new one is
    // opened.
    if (session_ && sessionRect_ != r) closeSession();
    if (session_) {
        HRESULT lostHr = S_OK;
        {
            std::lock_guard<std::mutex> g(session_->m);
            if (session_->lost) lostHr = session_->lostHr;
        }
        if (lostHr != S_OK) {
            closeSession();
            log_(fmt::format("Desktop Duplication lost ({}): GDI until it is made again", hresultName(lostHr)));
            // Clearing nextTry_ lets the same grab try a new duplication at once.
            nextTry_ = {};
        }
    }
    if (!session_ && !givenUp_ && std::chrono::steady_clock::now() >= nextTry_) open(r);
    if (!session_) {
        Grab g = fromGdi(index);
        // GDI hears of no change: keep the capture loop grabbing at its rate meanwhile.
        notify();
        return g;
    }

    Session& s = *session_;
    std::unique_lock<std::mutex> lock(s.m);
    if (!s.image) {
        // The first frame of a new duplication is on its way.
        lock.unlock();
        Grab g = fromGdi(index);
        notify();
        return g;
    }
    const int32_t w = s.width, h = s.height;
    // Pending damage is taken and cleared under the lock, so each change is reported by exactly
    // one grab.
    Damage fresh = s.pending;
    s.pending = Damage::nothing();
    std::shared_ptr<const PointerShape> shape = s.pointerVisible ? s.shape : nullptr;
    const POINT at = s.pointerAt;
    const uint64_t shapeVersion = s.shapeVersion;
    PixelRect pointer{};
    if (shape) {
        // A monochrome shape's visible height is half its rows.
        const int32_t ph = shape->type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME ? shape->height / 2 : shape->height;
        pointer = {at.x, at.y, at.x + shape->width, at.y + ph};
    }
    const RgbaPtr newest = pictures_.newest();
    bool drawPointer = true;
    // The picture is rebuilt whole when the previous one came from GDI, when none exists yet, or
    // when the size changed.
    if (!lastFromDuplication_ || !newest || newest->width != w || newest->height != h) {
        pictures_.reset();
        fresh = Damage::everything();
    } else {
        // Pointer moves and new shapes change no screen pixels: the bands the pointer left and
        // the ones it now covers are repainted, and so is the pointer wherever the screen
        // beneath it changed.
        if (pointer != drawnPointer_ || shapeVersion != drawnShape_) {
            fresh.add(drawnPointer_);
            fresh.add(pointer);
        }
        // The pointer is repainted only where fresh damage reaches it; otherwise the newest
        // picture's pointer stays valid.
        drawPointer = meets(fresh, pointer);
        if (drawPointer) fresh.add(pointer);
        fresh.clip(w, h);
        // Nothing changed, so the newest picture is served again with no damage and no copy.
        if (fresh.none()) {
            lock.unlock();
            setMethod(true);
            return Grab{newest, {}, Damage::nothing()};
        }
    }
    ScreenPictures::Draft draft = pictures_.begin(w, h, fresh);
    const bool whole = draft.fill.all();
    const size_t stride = size_t(w) * 4;
    if (whole) {
        // The mirror's stride is the width x 4, which putBgrx uses to step through the rows of
        // each rectangle.
        putBgrx(*draft.pic, {0, 0, w, h}, s.screen.data(), stride);
    } else {
        for (const PixelRect& q : draft.fill.rects())
            putBgrx(*draft.pic, q, s.screen.data() + size_t(q.y0) * stride + size_t(q.x0) * 4, stride);
    }
    // The pointer drawing below uses only values copied under the lock, so the frame thread may
    // resume.
    lock.unlock();
    if (shape && (whole || drawPointer)) drawPointerShape(*draft.pic, at.x, at.y, *shape);
    drawnPointer_ = pointer;
    drawnShape_ = shapeVersion;
    Grab out;
    out.pic = pictures_.commit(std::move(draft), fresh);
    // A whole fill reports everything; otherwise it reports the damage the picture was committed
    // with.
    out.damage = whole ? Damage::everything() : fresh;
    lastFromDuplication_ = true;
    setMethod(true);
    return out;
}

}  // namespace zc
