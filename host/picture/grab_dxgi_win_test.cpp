// The duplication grabber over a duplication of our own that hands over real textures of a real
// Direct3D 11 device, scripted dirty and move rectangles, pointer shapes and lost access; and the
// system's own duplication, which Wine does not offer.
#include "host/picture/grab_dxgi_win.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "host/picture/grab_win.h"

namespace zc {
namespace {

// The size of the one scripted monitor: every image, texture, GDI picture and clipping case below
// uses it, so a rectangle reaching past 320 x 200 is cut to it.
constexpr int32_t kW = 320, kH = 200;

// 0x00RRGGBB of two screens that differ in every pixel.
uint32_t screenA(int x, int y) { return uint32_t((x * 7) & 255) << 16 | uint32_t((y * 5) & 255) << 8 | uint32_t((x + y) & 255); }
// XOR with a constant whose red byte has its top bit set flips that bit in every pixel, so no
// pixel of screenB equals screenA's. For example, screenA(0, 0) is 0 and screenB(0, 0) is
// 0x805A3C.
uint32_t screenB(int x, int y) { return screenA(x, y) ^ 0x805A3C; }

using Image = std::vector<uint32_t>;  // kW x kH, blue in the low byte as the texture holds it
// Fills row by row at index y * kW + x with an opaque alpha byte, so comparisons with picture
// pixels mask the result to 0xFFFFFF.
Image paint(uint32_t (*f)(int, int)) {
    Image im(size_t(kW) * kH);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) im[size_t(y) * kW + x] = 0xFF000000u | f(x, y);
    return im;
}

// Pictures hold four bytes a pixel in red, green, blue, alpha order with a stride of width * 4.
// Packing them as 0xRRGGBB makes the result comparable with screenA and screenB directly.
uint32_t rgbAt(const RgbaPicture& p, int x, int y) {
    const uint8_t* q = &p.px[(size_t(y) * p.width + x) * 4];
    return uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
}

// What the next AcquireNextFrame hands over.
struct Frame {
    // A failing value here is returned by AcquireNextFrame as it stands, with no frame held, which
    // is how a lost duplication is scripted.
    HRESULT result = S_OK;
    Image image;  // empty: the desktop image did not change
    // Handed out by GetFrameDirtyRects and GetFrameMoveRects. They count in
    // TotalMetadataBufferSize only when the frame carries an image.
    std::vector<RECT> dirty;
    std::vector<DXGI_OUTDUPL_MOVE_RECT> moves;
    // When set, the acquire reports a mouse update with this position and the shape's size. An
    // empty shape gives a PointerShapeBufferSize of zero, so only the position is news.
    bool pointer = false;
    DXGI_OUTDUPL_POINTER_POSITION position{};
    std::vector<uint8_t> shape;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO shapeInfo{};
};

// Shared by the test and one duplication, all under m. acquired counts successful acquires,
// released counts ReleaseFrame calls, and misuse counts an acquire while a frame is held or a
// release with none. Tests expect acquired == released and misuse == 0.
struct Script {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Frame> frames;
    int acquired = 0, released = 0, misuse = 0;
    // The notify wakes an AcquireNextFrame blocked in wait_for, so a pushed frame is taken without
    // waiting out the timeout.
    void push(Frame f) {
        std::lock_guard<std::mutex> g(m);
        frames.push_back(std::move(f));
        cv.notify_all();
    }
};

// Our IDXGIOutputDuplication: each frame's picture goes into a texture of the given device (on
// the thread that acquires, which alone uses the device context, as a real duplication's frames
// arrive there too).
class FakeDuplication : public IDXGIOutputDuplication {
public:
    // One texture is created here and refilled by every frame with an image. created_ keeps the
    // result, because a constructor cannot return it, and the opener checks it.
    FakeDuplication(ComPtr<ID3D11Device> dev, ComPtr<ID3D11DeviceContext> ctx, std::shared_ptr<Script> s,
                    DXGI_MODE_ROTATION rotation)
        : dev_(std::move(dev)), ctx_(std::move(ctx)), s_(std::move(s)), rotation_(rotation) {
        D3D11_TEXTURE2D_DESC d{};
        d.Width = kW;
        d.Height = kH;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        d.SampleDesc.Count = 1;
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        // The render-target and shader-resource binds let the grabber use the handed-out texture
        // as a real duplication texture would be used.
        created_ = dev_->CreateTexture2D(&d, nullptr, &tex_);
    }
    HRESULT created_ = E_FAIL;

    // Answers for exactly three interfaces with this same object, adding a reference as the COM
    // rules require; anything else gets a null pointer and E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IDXGIObject) || iid == __uuidof(IDXGIOutputDuplication)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The count starts at 1, so the object dies when the last holder releases it. It must only be
    // created with new, as the opener does.
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return E_NOTIMPL; }

    // Only size, format and rotation are filled in. A rotation other than identity makes the
    // grabber refuse the duplication, as the rotated case of
    // PermanentRefusalsFallBackToGdiWithOneLine expects.
    void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC* d) override {
        *d = {};
        d->ModeDesc.Width = kW;
        d->ModeDesc.Height = kH;
        d->ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        d->Rotation = rotation_;
    }

    // The order is: refuse a second acquire while a frame is held, wait up to timeoutMs for a
    // scripted frame, consume it, return a scripted failure before anything is held, and otherwise
    // hold the frame and fill in the frame info.
    HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT timeoutMs, DXGI_OUTDUPL_FRAME_INFO* fi,
                                               IDXGIResource** res) override {
        *fi = {};
        *res = nullptr;
        std::unique_lock<std::mutex> g(s_->m);
        if (held_) {
            s_->misuse++;
            return DXGI_ERROR_INVALID_CALL;
        }
        // With a predicate, wait_for returns false only if the queue is still empty at the
        // deadline. With the 20 ms timeout set in make, the grabber's frame thread comes back
        // often.
        if (!s_->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !s_->frames.empty(); }))
            return DXGI_ERROR_WAIT_TIMEOUT;
        cur_ = std::move(s_->frames.front());
        s_->frames.pop_front();
        // The frame is already popped, so a scripted failure is delivered once. held_ stays false,
        // so no ReleaseFrame is owed for it.
        if (FAILED(cur_.result)) return cur_.result;
        s_->acquired++;
        held_ = true;
        // With no image, the texture keeps the previous picture and LastPresentTime stays 0, which
        // tells the grabber the desktop did not change: a pointer-only frame.
        if (!cur_.image.empty()) {
            ctx_->UpdateSubresource(tex_.Get(), 0, nullptr, cur_.image.data(), kW * 4, 0);
            // One clock serves both update times, so every reported time is nonzero and later than
            // the one before.
            fi->LastPresentTime.QuadPart = ++clock_;
            fi->AccumulatedFrames = 1;
            // For example, one move and one dirty rectangle give sizeof(DXGI_OUTDUPL_MOVE_RECT) +
            // sizeof(RECT) bytes, which is what the grabber must then ask the two getters for.
            fi->TotalMetadataBufferSize =
                UINT(cur_.moves.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT) + cur_.dirty.size() * sizeof(RECT));
        }
        if (cur_.pointer) {
            fi->LastMouseUpdateTime.QuadPart = ++clock_;
            fi->PointerPosition = cur_.position;
            fi->PointerShapeBufferSize = UINT(cur_.shape.size());
        }
        // The caller receives its own reference to the shared texture as an IDXGIResource.
        return tex_.Get()->QueryInterface(IID_PPV_ARGS(res));
    }
    // The size is in bytes, not rectangles. Two dirty rectangles need 2 * sizeof(RECT), and a
    // smaller buffer gets DXGI_ERROR_MORE_DATA with need filled in, so the caller can grow the
    // buffer and ask again.
    HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT size, RECT* out, UINT* need) override {
        *need = UINT(cur_.dirty.size() * sizeof(RECT));
        if (size < *need) return DXGI_ERROR_MORE_DATA;
        std::copy(cur_.dirty.begin(), cur_.dirty.end(), out);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT size, DXGI_OUTDUPL_MOVE_RECT* out, UINT* need) override {
        *need = UINT(cur_.moves.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT));
        if (size < *need) return DXGI_ERROR_MORE_DATA;
        std::copy(cur_.moves.begin(), cur_.moves.end(), out);
        return S_OK;
    }
    // The same size check as the rectangle getters. The shape info is written only when the bytes
    // fit.
    HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT size, void* out, UINT* need,
                                                   DXGI_OUTDUPL_POINTER_SHAPE_INFO* info) override {
        *need = UINT(cur_.shape.size());
        if (size < *need) return DXGI_ERROR_MORE_DATA;
        std::memcpy(out, cur_.shape.data(), cur_.shape.size());
        *info = cur_.shapeInfo;
        return S_OK;
    }
    // With mapping refused, the texture from AcquireNextFrame is the only way to the pixels.
    HRESULT STDMETHODCALLTYPE MapDesktopSurface(DXGI_MAPPED_RECT*) override { return DXGI_ERROR_UNSUPPORTED; }
    HRESULT STDMETHODCALLTYPE UnMapDesktopSurface() override { return DXGI_ERROR_UNSUPPORTED; }
    // Counts every call, even an unmatched one, so an extra release shows both as misuse and as
    // released exceeding acquired.
    HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
        std::lock_guard<std::mutex> g(s_->m);
        if (!held_) s_->misuse++;
        held_ = false;
        s_->released++;
        return S_OK;
    }

private:
    // Private so that Release, and not a delete elsewhere, ends the object's life.
    virtual ~FakeDuplication() = default;
    std::atomic<ULONG> refs_{1};
    ComPtr<ID3D11Device> dev_;
    ComPtr<ID3D11DeviceContext> ctx_;
    ComPtr<ID3D11Texture2D> tex_;
    std::shared_ptr<Script> s_;
    DXGI_MODE_ROTATION rotation_;
    // The frame from the last successful acquire, which the three GetFrame getters read until the
    // next acquire replaces it.
    Frame cur_;
    bool held_ = false;
    int64_t clock_ = 0;
};

// Stands in for the GDI chain: a grey picture of the monitor's size.
class GreyGdi : public Grabber {
public:
    // Every byte is 0x80, so rgbAt reads 0x808080 anywhere, which the fallback tests check. The
    // picture is the monitor's size, with no damage rectangles of its own.
    Grab grab(int64_t index) override {
        grabs++;
        auto p = std::make_shared<RgbaPicture>();
        p->width = kW;
        p->height = kH;
        p->px.assign(size_t(kW) * kH * 4, 0x80);
        return Grab{p, {}};
    }
    // An empty name until the first grab, so methodName shows whether GDI actually served.
    std::string methodName() const override { return grabs ? "GDI, method 1" : ""; }
    int grabs = 0;
};

// The device, the duplications handed out, the grabber's log and its damage notices.
class Duplication : public ::testing::Test {
protected:
    // Uses a hardware device and falls back to the WARP driver when none is available. The device
    // and context are shared by every test and every duplication handed out.
    static void SetUpTestSuite() {
        refreshMonitors();
        HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                       &device, nullptr, &context);
        driver = "hardware";
        if (FAILED(hr)) {
            hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                                   nullptr, &context);
            driver = "WARP";
        }
        // Without a device of either kind, the suite's tests cannot run.
        ASSERT_EQ(hr, S_OK) << "no Direct3D 11 device";
        std::printf("Direct3D 11 device: %s\n", driver);
    }
    static void TearDownTestSuite() {
        context.Reset();
        device.Reset();
    }

    // Each open takes the next scripted failure, else hands out a new duplication.
    OpenDuplication opener() {
        // Runs under m because the test thread reads opened and script while the grabber may be
        // opening. Each call counts one open. A scripted failure is consumed from the front with
        // DuplicateOutput as where; otherwise a new Script replaces the last one, so script always
        // belongs to the newest duplication.
        return [this](const Rect&) {
            std::lock_guard<std::mutex> g(m);
            OpenedDuplication o;
            opened++;
            if (!openFailures.empty()) {
                o.hr = openFailures.front();
                o.where = "DuplicateOutput";
                openFailures.pop_front();
                return o;
            }
            script = std::make_shared<Script>();
            // The object starts with one reference, and Attach takes it over without adding
            // another, so the grabber's release is the last one.
            auto* fake = new FakeDuplication(device, context, script, rotation);
            EXPECT_EQ(fake->created_, S_OK);
            o.device = device;
            o.context = context;
            o.dup.Attach(fake);
            return o;
        };
    }

    // The 0 ms retryAfter lets a lost or refused duplication be opened again at the very next
    // grab, which the open counts in LostAccessIsRecreatedWithGdiMeanwhile rely on. Log lines and
    // damage notices are recorded under m, and each notice wakes deliver.
    std::unique_ptr<DuplicationGrabber> make() {
        DuplicationOptions opt;
        opt.acquireTimeoutMs = 20;
        opt.retryAfter = std::chrono::milliseconds(0);
        auto g = std::make_unique<DuplicationGrabber>(opener(), gdi, [this](std::string_view s) {
            std::lock_guard<std::mutex> l(m);
            log.emplace_back(s);
        }, opt);
        g->onDamage([this] {
            std::lock_guard<std::mutex> l(m);
            notices++;
            cv.notify_all();
        });
        return g;
    }

    // Hands `f` to the current duplication and waits until the grabber has taken it.
    void deliver(Frame f) {
        // The notice count and the script are read together under m, because a reopen may replace
        // script. The push then happens outside m, so the grabber's notice, which takes m, cannot
        // block on this thread.
        uint64_t before;
        std::shared_ptr<Script> s;
        {
            std::lock_guard<std::mutex> l(m);
            before = notices;
            s = script;
        }
        s->push(std::move(f));
        std::unique_lock<std::mutex> l(m);
        // A guard against a hang, not a measure of speed.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return notices > before; })) << "no damage notice";
    }

    uint64_t noticeCount() {
        std::lock_guard<std::mutex> l(m);
        return notices;
    }

    // A frame with an image and no rectangles. On its own it makes a first picture whose damage is
    // the whole screen.
    static Frame whole(const Image& im) {
        Frame f;
        f.image = im;
        return f;
    }

    static ComPtr<ID3D11Device> device;
    static ComPtr<ID3D11DeviceContext> context;
    static const char* driver;

    std::mutex m;
    std::condition_variable cv;
    uint64_t notices = 0;
    int opened = 0;
    // Consumed one per open attempt, in order. Once it is empty, opens succeed.
    std::deque<HRESULT> openFailures;
    std::shared_ptr<Script> script;
    // Read by the opener for the next duplication only, so it must be set before make and start.
    DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;
    std::vector<std::string> log;
    GreyGdi gdi;
};
ComPtr<ID3D11Device> Duplication::device;
ComPtr<ID3D11DeviceContext> Duplication::context;
const char* Duplication::driver = "";

// The rectangles are half-open: x1 and y1 are outside. For example, {10, 10, 50, 30} covers x 10
// to 49.
bool inside(const std::vector<PixelRect>& rs, int x, int y) {
    for (const PixelRect& r : rs)
        if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
    return false;
}

// Each case starts a new grabber on picture a, then sends picture b with the case's rectangles.
// Only those rectangles may show b, and the damage must cover exactly them.
TEST_F(Duplication, OnlyTheReportedRectanglesChange) {
    // The second screen differs from the first everywhere, so a pixel copied from outside the
    // reported rectangles would show.
    const Image a = paint(screenA), b = paint(screenB);
    // changed is the expected damage after clipping to the screen: {310, 190, 400, 260} becomes
    // {310, 190, 320, 200}. A move counts both its destination and its source area; for example,
    // source point (100, 100) with destination {20, 120, 60, 150}, 40 by 30, adds {100, 100, 140,
    // 130}.
    struct Case {
        const char* name;
        std::vector<RECT> dirty;
        std::vector<DXGI_OUTDUPL_MOVE_RECT> moves;
        std::vector<PixelRect> changed;
    } cases[] = {
        {"one rectangle", {{10, 10, 50, 30}}, {}, {{10, 10, 50, 30}}},
        {"two far apart", {{0, 0, 8, 8}, {300, 180, 320, 200}}, {}, {{0, 0, 8, 8}, {300, 180, 320, 200}}},
        {"one across the edge of 16-row bands", {{40, 12, 90, 21}}, {}, {{40, 12, 90, 21}}},
        {"one beyond the screen, cut to it", {{310, 190, 400, 260}}, {}, {{310, 190, 320, 200}}},
        {"a move: its source and its destination", {}, {{{100, 100}, {20, 120, 60, 150}}},
         {{100, 100, 140, 130}, {20, 120, 60, 150}}},
        {"a move and a dirty rectangle", {{200, 0, 210, 5}}, {{{0, 0}, {5, 5, 25, 15}}},
         {{0, 0, 20, 10}, {5, 5, 25, 15}, {200, 0, 210, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = make();
        ASSERT_TRUE(g->start());
        deliver(whole(a));
        Grab first = g->grab(0);
        ASSERT_TRUE(first.pic);
        EXPECT_TRUE(first.damage.all());
        EXPECT_EQ(g->methodName(), "Desktop Duplication");
        ASSERT_EQ(first.pic->width, kW);
        EXPECT_EQ(rgbAt(*first.pic, 7, 9), screenA(7, 9));

        // A moved area holds, at its destination, what was at its source.
        Image next = b;
        // Pixel (x, y) of a destination takes a's pixel at the same offset from the source point.
        // For example, (20, 120) takes a(100, 100), which the check after the loop reads back.
        for (const auto& mv : c.moves)
            for (int y = mv.DestinationRect.top; y < mv.DestinationRect.bottom; y++)
                for (int x = mv.DestinationRect.left; x < mv.DestinationRect.right; x++)
                    next[size_t(y) * kW + x] =
                        a[size_t(y - mv.DestinationRect.top + mv.SourcePoint.y) * kW + (x - mv.DestinationRect.left + mv.SourcePoint.x)];
        Frame f = whole(next);
        f.dirty = c.dirty;
        f.moves = c.moves;
        deliver(f);
        Grab second = g->grab(0);
        ASSERT_TRUE(second.pic);
        ASSERT_FALSE(second.damage.all());
        int wrong = 0, damageWrong = 0;
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++) {
                const bool changed = inside(c.changed, x, y);
                // Outside the rectangles, the texture holds b, yet the picture must still show a.
                // So a pixel copied from anywhere else counts as wrong.
                const uint32_t want = changed ? next[size_t(y) * kW + x] & 0xFFFFFF : screenA(x, y);
                wrong += rgbAt(*second.pic, x, y) != want;
                damageWrong += inside(second.damage.rects(), x, y) != changed;
                wrong += rgbAt(*first.pic, x, y) != screenA(x, y);  // handed-out pictures never change
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(damageWrong, 0) << "the damage is exactly the reported rectangles";
        for (const auto& mv : c.moves)
            EXPECT_EQ(rgbAt(*second.pic, mv.DestinationRect.left, mv.DestinationRect.top),
                      screenA(mv.SourcePoint.x, mv.SourcePoint.y));

        // No frame since: the same picture, nothing changed, no copy.
        Grab third = g->grab(0);
        // The very same picture object is handed out again when no frame has arrived.
        EXPECT_EQ(third.pic, second.pic);
        EXPECT_TRUE(third.damage.none());
        std::lock_guard<std::mutex> l(m);
        // Every frame the grabber took was released, and none was acquired twice or released
        // unheld.
        EXPECT_EQ(script->acquired, script->released);
        EXPECT_EQ(script->misuse, 0);
        EXPECT_EQ(gdi.grabs, 0);
    }
}

// A 16 x 16 shape of the given kind whose four quadrants show four behaviours, with its hot spot
// at (5, 3). Duplication places the image's top-left corner at the reported position.
Frame pointerFrame(UINT kind, int x, int y) {
    // Pointer-only: no image, so the desktop counts as unchanged and only the pointer's area is
    // new.
    Frame f;
    f.pointer = true;
    f.position.Visible = TRUE;
    f.position.Position = {x, y};
    f.shapeInfo.Type = kind;
    f.shapeInfo.Width = 16;
    f.shapeInfo.HotSpot = {5, 3};
    if (kind == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME) {
        // AND mask rows then XOR mask rows, one bit a pixel: left half AND 0, right half AND 1;
        // top half XOR = left half's bits, bottom half XOR = right half's bits.
        f.shapeInfo.Height = 32;
        f.shapeInfo.Pitch = 2;
        for (int r = 0; r < 16; r++) f.shape.insert(f.shape.end(), {0x00, 0xFF});
        // Combined with the AND rows above, the quadrants come out as: top-left AND 0, XOR 1,
        // white; top-right AND 1, XOR 0, the screen; bottom-left AND 0, XOR 0, black; bottom-right
        // AND 1, XOR 1, the screen inverted. These are the monochrome case's expectations.
        for (int r = 0; r < 16; r++) f.shape.insert(f.shape.end(), {uint8_t(r < 8 ? 0xFF : 0x00), uint8_t(r < 8 ? 0x00 : 0xFF)});
        return f;
    }
    f.shapeInfo.Height = 16;
    // 16 pixels of 4 bytes make a 64-byte row.
    f.shapeInfo.Pitch = 64;
    f.shape.resize(16 * 64);
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++) {
            uint8_t* p = &f.shape[size_t(r) * 64 + c * 4];  // blue, green, red, alpha
            // The bottom half adds 2 and the right half adds 1. For example, row 10, column 3 is
            // quadrant 2, bottom-left.
            const int q = (r >= 8) * 2 + (c >= 8);
            if (kind == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR) {
                // In colour shapes, the fourth byte is alpha: 255 covers the screen, 0 leaves it
                // showing, and 128 blends. The colour case's want lambda in the test below gives
                // each quadrant's result.
                const uint8_t px[4][4] = {{0, 0, 255, 255}, {0, 0, 0, 0}, {255, 0, 0, 128}, {0, 255, 0, 255}};
                std::memcpy(p, px[q], 4);
            } else {
                // Here the fourth byte is a mask. At 0 the colour replaces the screen; at 255 it
                // is XORed with the screen, so black leaves the screen as it is and white inverts
                // it. The masked colour case's want lambda gives the results.
                const uint8_t px[4][4] = {{0, 255, 255, 0}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 0}};
                std::memcpy(p, px[q], 4);
            }
        }
    return f;
}

// Blends each of the three channels with rounding to nearest. For example, over 255, under 0, a =
// 128 gives (32640 + 127) / 255 = 128.
uint32_t blend(uint32_t over, uint32_t under, unsigned a) {
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8)
        out |= ((((over >> s) & 255) * a + ((under >> s) & 255) * (255 - a) + 127) / 255) << s;
    return out;
}

TEST_F(Duplication, EachPointerKindIsDrawnWithItsCornerAtThePosition) {
    const Image a = paint(screenA);
    struct Case {
        const char* name;
        UINT kind;
        // Expected 0xRRGGBB of the quadrants (top-left, top-right, bottom-left, bottom-right)
        // over screen pixel `s`.
        std::function<uint32_t(int q, uint32_t s)> want;
    } cases[] = {
        {"monochrome", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME,
         [](int q, uint32_t s) { return q == 0 ? 0xFFFFFFu : q == 1 ? s : q == 2 ? 0u : s ^ 0xFFFFFFu; }},
        {"colour", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR,
         [](int q, uint32_t s) { return q == 0 ? 0xFF0000u : q == 1 ? s : q == 2 ? blend(0x0000FF, s, 128) : 0x00FF00u; }},
        {"masked colour", DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR,
         [](int q, uint32_t s) { return q == 0 ? 0xFFFF00u : q == 1 ? s : q == 2 ? s ^ 0xFFFFFFu : 0u; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = make();
        ASSERT_TRUE(g->start());
        deliver(whole(a));
        Grab plain = g->grab(0);
        ASSERT_TRUE(plain.pic);

        // The pointer then covers x 100 to 115 and y 60 to 75; its hot spot does not shift where
        // the image is drawn.
        const int px = 100, py = 60;
        deliver(pointerFrame(c.kind, px, py));
        Grab shown = g->grab(0);
        ASSERT_TRUE(shown.pic);
        ASSERT_FALSE(shown.damage.all());
        int wrong = 0, damageWrong = 0;
        const std::vector<PixelRect> area{{px, py, px + 16, py + 16}};
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++) {
                const bool under = inside(area, x, y);
                // Under the pointer, the quadrant comes from the offset within the 16 x 16 area.
                // For example, (109, 61) is offset (9, 1), quadrant 1.
                const uint32_t want = under ? c.want((y - py >= 8) * 2 + (x - px >= 8), screenA(x, y)) : screenA(x, y);
                wrong += rgbAt(*shown.pic, x, y) != want;
                damageWrong += inside(shown.damage.rects(), x, y) != under;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(damageWrong, 0) << "a pointer change damages only what the pointer covers";

        // A change elsewhere leaves the pointer as it was drawn (drawing it again over itself
        // would show for the inverting kinds).
        Frame elsewhere = whole(a);
        // A dirty corner far from the pointer, so any damage at the pointer would mean it was
        // redrawn.
        elsewhere.dirty = {{0, 0, 4, 4}};
        deliver(elsewhere);
        Grab still = g->grab(0);
        ASSERT_TRUE(still.pic);
        EXPECT_FALSE(inside(still.damage.rects(), px, py));
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{px, py}, {px + 9, py}, {px, py + 9}, {px + 9, py + 9}})
            EXPECT_EQ(rgbAt(*still.pic, x, y), c.want((y - py >= 8) * 2 + (x - px >= 8), screenA(x, y))) << x << "," << y;

        // Moved: the bands it left and the ones it covers now, the screen back
        // where it was, drawn once where it is (a second drawing over itself would show for
        // the inverting kinds).
        Frame moved;
        // No shape bytes: only the position changes, so the shape from the previous pointer frame
        // must still be used.
        moved.pointer = true;
        moved.position.Visible = TRUE;
        moved.position.Position = {px + 150, py + 100};
        deliver(moved);
        Grab after = g->grab(0);
        ASSERT_TRUE(after.pic);
        // (115, 75) was the old pointer's last pixel and must show the screen again.
        EXPECT_EQ(rgbAt(*after.pic, px + 15, py + 15), screenA(px + 15, py + 15));
        EXPECT_EQ(rgbAt(*after.pic, px + 150 + 15, py + 100 + 15),
                  c.want(3, screenA(px + 150 + 15, py + 100 + 15)));
        EXPECT_EQ(rgbAt(*after.pic, px + 150, py + 100), c.want(0, screenA(px + 150, py + 100)));
        EXPECT_TRUE(inside(after.damage.rects(), px, py));
        EXPECT_TRUE(inside(after.damage.rects(), px + 150, py + 100));
        EXPECT_FALSE(inside(after.damage.rects(), 0, 0));

        // The screen beneath the pointer changes: the pointer stays on top, drawn once.
        Image next = a;
        // A 10 x 10 block starting at the pointer's corner spans all four quadrants: offsets 0 to
        // 9 fall on both sides of 8. The four points checked below take one from each.
        for (int y = py + 100; y < py + 110; y++)
            for (int x = px + 150; x < px + 160; x++) next[size_t(y) * kW + x] = 0xFF000000u | screenB(x, y);
        Frame under = whole(next);
        under.dirty = {{px + 150, py + 100, px + 160, py + 110}};
        deliver(under);
        Grab beneath = g->grab(0);
        ASSERT_TRUE(beneath.pic);
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{px + 151, py + 101}, {px + 158, py + 101}, {px + 151, py + 109}, {px + 159, py + 109}}) {
            const uint32_t s = next[size_t(y) * kW + x] & 0xFFFFFF;
            EXPECT_EQ(rgbAt(*beneath.pic, x, y), c.want((y - py - 100 >= 8) * 2 + (x - px - 150 >= 8), s)) << x << "," << y;
        }
        // (265, 175) lies under the pointer but outside the changed block, so it keeps the earlier
        // screen under quadrant 3.
        EXPECT_EQ(rgbAt(*beneath.pic, px + 165, py + 115), c.want(3, screenA(px + 165, py + 115)));

        // Hidden: the screen comes back.
        Frame hidden;
        // Visible stays FALSE from the zeroed position, so this reports a hidden pointer.
        hidden.pointer = true;
        deliver(hidden);
        Grab gone = g->grab(0);
        ASSERT_TRUE(gone.pic);
        // The block changed under the pointer must come back as it is now, not as it was before
        // the pointer covered it.
        EXPECT_EQ(rgbAt(*gone.pic, px + 150, py + 100), next[size_t(py + 100) * kW + px + 150] & 0xFFFFFF);
        EXPECT_EQ(rgbAt(*gone.pic, px + 165, py + 115), screenA(px + 165, py + 115));
    }
}

TEST_F(Duplication, LostAccessIsRecreatedWithGdiMeanwhile) {
    auto g = make();
    ASSERT_TRUE(g->start());
    deliver(whole(paint(screenA)));
    ASSERT_TRUE(g->grab(0).pic);
    EXPECT_EQ(opened, 1);

    // A desktop switch: the duplication is lost, and made again at the next grab; until its
    // first frame arrives, GDI serves.
    Frame lost;
    // AcquireNextFrame returns this once, without holding a frame.
    lost.result = DXGI_ERROR_ACCESS_LOST;
    deliver(lost);
    const uint64_t beforeMeanwhile = noticeCount();
    Grab meanwhile = g->grab(0);
    EXPECT_GT(noticeCount(), beforeMeanwhile) << "GDI standing in keeps the loop grabbing";
    ASSERT_TRUE(meanwhile.pic);
    EXPECT_EQ(rgbAt(*meanwhile.pic, 3, 3), 0x808080u);
    EXPECT_TRUE(meanwhile.damage.all());
    EXPECT_EQ(g->methodName(), "GDI, method 1");
    // The grab that served GDI also made the second duplication.
    EXPECT_EQ(opened, 2);
    ASSERT_EQ(log, std::vector<std::string>{"Desktop Duplication lost (DXGI_ERROR_ACCESS_LOST): GDI until it is made again"});

    deliver(whole(paint(screenB)));
    Grab back = g->grab(0);
    ASSERT_TRUE(back.pic);
    EXPECT_TRUE(back.damage.all()) << "after GDI's picture everything counts as changed";
    EXPECT_EQ(rgbAt(*back.pic, 3, 3), screenB(3, 3));
    EXPECT_EQ(g->methodName(), "Desktop Duplication");

    // The secure desktop refuses a new duplication while it shows: GDI, and the loop is kept
    // grabbing (a notice per GDI grab) until a later try succeeds.
    lost.result = DXGI_ERROR_ACCESS_LOST;
    deliver(lost);
    // Set after the loss, and each of the next two grabs consumes one refusal: opened goes from 2
    // to 4. The third grab finds the queue empty and opens the fifth.
    openFailures = {E_ACCESSDENIED, E_ACCESSDENIED};
    for (int i = 0; i < 2; i++) {
        const uint64_t before = noticeCount();
        Grab gd = g->grab(0);
        ASSERT_TRUE(gd.pic);
        EXPECT_EQ(rgbAt(*gd.pic, 3, 3), 0x808080u);
        EXPECT_GT(noticeCount(), before);
    }
    EXPECT_EQ(opened, 4);
    g->grab(0);  // opens the duplication again
    EXPECT_EQ(opened, 5);
    deliver(whole(paint(screenA)));
    Grab again = g->grab(0);
    EXPECT_EQ(g->methodName(), "Desktop Duplication");
    EXPECT_EQ(rgbAt(*again.pic, 3, 3), screenA(3, 3));
    EXPECT_EQ(log.size(), 2u) << "one line per loss, none per refused try";
}

TEST_F(Duplication, PermanentRefusalsFallBackToGdiWithOneLine) {
    struct Case {
        HRESULT hr;
        DXGI_MODE_ROTATION rotation;
        const char* line;
    } cases[] = {
        {E_NOTIMPL, DXGI_MODE_ROTATION_IDENTITY, "Desktop Duplication unavailable (DuplicateOutput: E_NOTIMPL): capturing with GDI"},
        {DXGI_ERROR_UNSUPPORTED, DXGI_MODE_ROTATION_IDENTITY,
         "Desktop Duplication unavailable (DuplicateOutput: DXGI_ERROR_UNSUPPORTED): capturing with GDI"},
        {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, DXGI_MODE_ROTATION_IDENTITY,
         "Desktop Duplication unavailable (DuplicateOutput: DXGI_ERROR_NOT_CURRENTLY_AVAILABLE): capturing with GDI"},
        {S_OK, DXGI_MODE_ROTATION_ROTATE90,
         "Desktop Duplication unavailable (rotated output: DXGI_ERROR_UNSUPPORTED): capturing with GDI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The fixture lives across all cases, so its log, open count, scripted failures and
        // rotation are reset for each one.
        log.clear();
        opened = 0;
        openFailures.clear();
        // The S_OK case scripts no failure: the open succeeds, and the rotation from GetDesc is
        // what gets refused.
        if (c.hr != S_OK) openFailures.push_back(c.hr);
        rotation = c.rotation;
        auto g = make();
        EXPECT_FALSE(g->start());
        for (int i = 0; i < 3; i++) {
            Grab gd = g->grab(0);
            ASSERT_TRUE(gd.pic);
            EXPECT_EQ(rgbAt(*gd.pic, 3, 3), 0x808080u);
        }
        // Three grabs after a permanent refusal still count just the first open.
        EXPECT_EQ(opened, 1) << "not tried again";
        EXPECT_EQ(log, std::vector<std::string>{c.line});
        EXPECT_EQ(g->methodName(), "GDI, method 1");
    }
}

TEST_F(Duplication, DestroyedWhileWaitingForAFrame) {
    // The frame thread is inside AcquireNextFrame; destruction ends it before the grabber goes.
    for (int i = 0; i < 5; i++) {
        auto g = make();
        ASSERT_TRUE(g->start());
        // Odd rounds get a frame through first; even rounds destroy the grabber before any frame
        // has come, while it waits inside AcquireNextFrame.
        if (i % 2) {
            deliver(whole(paint(screenA)));
            g->grab(0);
        }
        g.reset();
        std::lock_guard<std::mutex> l(m);
        // Destruction leaves no frame held: every acquire was matched by a release.
        EXPECT_EQ(script->acquired, script->released);
    }
}

// Wine has no duplication: its DuplicateOutput answers E_NOTIMPL, the system grabber is the GDI
// chain, and the reason is logged once.
TEST(SystemDuplication, WineRefusesAndGdiServes) {
    // Wine's ntdll exports wine_get_version; elsewhere the system duplication may work, and the
    // expected refusal would not hold.
    if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) GTEST_SKIP() << "not under Wine";
    refreshMonitors();
    std::vector<std::string> log;
    DuplicationGrabber g(openSystemDuplication, gdiGrabber(), [&](std::string_view s) { log.emplace_back(s); });
    EXPECT_FALSE(g.start());
    for (int i = 0; i < 3; i++) g.grab(0);
    EXPECT_EQ(log, std::vector<std::string>{"Desktop Duplication unavailable (DuplicateOutput: E_NOTIMPL): capturing with GDI"});
    EXPECT_NE(g.methodName(), "Desktop Duplication");
    // Under Wine the system grabber is the GDI grabber itself, the same object, and it reports no
    // damage tracking.
    EXPECT_EQ(&systemGrabber(), &gdiGrabber());
    EXPECT_FALSE(systemGrabber().tracksDamage());
}

}  // namespace
}  // namespace zc
