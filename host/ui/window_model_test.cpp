#include "host/ui/window_model.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <map>

namespace zc {
namespace {

WindowModel laidOut(int dpi, int monitors) {
    WindowModel m;
    m.dpi = dpi;
    m.uiMonitorCount = monitors;
    layout(m);
    return m;
}

TEST(WindowLayout, ItemTableAt96And144Dpi) {
    struct Row {
        int id, L, T, R, B;
    };
    const Row rows[] = {{9, 608, 184, 726, 220},  {10, 738, 184, 856, 220}, {11, 608, 344, 856, 382},
                        {12, 608, 452, 856, 480}, {13, 608, 488, 856, 516}, {17, 716, 524, 862, 554},
                        {14, 170, 452, 470, 480}, {15, 170, 490, 470, 518}, {16, 170, 528, 470, 556}};
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        WindowModel m = laidOut(dpi, 1);
        ASSERT_EQ(m.items.size(), std::size(rows));
        for (size_t i = 0; i < std::size(rows); ++i) {
            const Row& r = rows[i];
            EXPECT_EQ(m.items[i].id, r.id) << "list order";
            EXPECT_EQ(m.items[i].r, (UiRect{r.L * dpi / 96, r.T * dpi / 96, r.R * dpi / 96, r.B * dpi / 96})) << r.id;
        }
        EXPECT_EQ(m.previewRect, (UiRect{24 * dpi / 96, 76 * dpi / 96, 564 * dpi / 96, 380 * dpi / 96}));
    }
    WindowModel big = laidOut(144, 1);
    EXPECT_EQ(big.items[0].r.L, 912);
    const Item* res = findItem(big, kResolution);
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->isSlider);
    EXPECT_EQ(res->tx1, 255 + 12);
    EXPECT_EQ(res->tx2, 705 - 12);
    EXPECT_EQ(res->min, 640);
    EXPECT_EQ(res->max, 3840);
    EXPECT_EQ(res->step, 160);
    EXPECT_FALSE(findItem(big, kNewPin)->isSlider);
    // Scaling truncates: 13 x 120 / 96 = 16.25.
    EXPECT_EQ(scaled(13, 120), 16);
    EXPECT_EQ(scaled(-40, 144), -60);
}

TEST(WindowLayout, MonitorButtons) {
    struct Case {
        int monitors;
        std::vector<std::pair<int, int>> lr;  // 96-DPI L and R of each button
    };
    const Case cases[] = {
        {1, {{716, 862}}},
        {3, {{716, 762}, {766, 812}, {816, 862}}},
        {8, {{716, 737}, {741, 762}, {766, 787}, {791, 812}, {816, 837}, {841, 862}}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monitors);
        WindowModel m = laidOut(96, c.monitors);
        std::vector<std::pair<int, int>> got;
        for (const Item& it : m.items)
            if (it.id >= kMonitor0 && it.id < kMonitor0 + 6) {
                EXPECT_EQ(it.id, kMonitor0 + int(got.size()));
                EXPECT_EQ(it.r.T, 524);
                EXPECT_EQ(it.r.B, 554);
                got.push_back({it.r.L, it.r.R});
            }
        EXPECT_EQ(got, c.lr);
        // The sliders follow the buttons whatever their number.
        EXPECT_EQ(m.items.back().id, kSmoothness);
    }
}

TEST(WindowLayout, HitTestUsesHalfOpenRectangles) {
    WindowModel m = laidOut(96, 2);
    EXPECT_EQ(hitTest(m, 608, 184), kNewPin);
    EXPECT_EQ(hitTest(m, 725, 219), kNewPin);
    EXPECT_EQ(hitTest(m, 726, 200), 0) << "right edge is outside";
    EXPECT_EQ(hitTest(m, 700, 220), 0) << "bottom edge is outside";
    EXPECT_EQ(hitTest(m, 300, 500), kResolution);
    EXPECT_EQ(hitTest(m, 792, 530), kMonitor0 + 1);
    EXPECT_EQ(hitTest(m, -5, -5), 0);
}

// Twice the signed area of a polygon (positive for clockwise in screen coordinates).
long long area2(const std::vector<Point>& p) {
    long long a = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const Point& u = p[i];
        const Point& v = p[(i + 1) % p.size()];
        a += (long long)u.x * v.y - (long long)v.x * u.y;
    }
    return a;
}

int orient(const Point& a, const Point& b, const Point& c) {
    long long v = (long long)(b.x - a.x) * (c.y - a.y) - (long long)(b.y - a.y) * (c.x - a.x);
    return (v > 0) - (v < 0);
}
bool properlyCross(const Point& a, const Point& b, const Point& c, const Point& d) {
    int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
    return o1 * o2 < 0 && o3 * o4 < 0;
}

TEST(WindowShapes, RoundedRectangleOutline) {
    struct Case {
        int x, y, w, h, r;
    };
    const Case cases[] = {{10, 20, 100, 40, 8}, {0, 0, 300, 24, 100}, {5, 5, 24, 24, 50}, {0, 0, 10, 60, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " r" << c.r);
        std::vector<Point> p = rrPoints(c.x, c.y, c.w, c.h, c.r);
        ASSERT_EQ(p.size(), 44u);
        for (const Point& q : p) {
            EXPECT_GE(q.x, c.x);
            EXPECT_LE(q.x, c.x + c.w);
            EXPECT_GE(q.y, c.y);
            EXPECT_LE(q.y, c.y + c.h);
        }
        // No edge crosses another one that is not its neighbour.
        const size_t n = p.size();
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 2; j < n; ++j) {
                if (i == 0 && j == n - 1) continue;
                EXPECT_FALSE(properlyCross(p[i], p[(i + 1) % n], p[j], p[(j + 1) % n])) << "edges " << i << ", " << j;
            }
        EXPECT_GT(area2(p), 0);
    }
    // The first arc starts at the top edge, right of the corner; the last ends on the left edge.
    std::vector<Point> p = rrPoints(10, 20, 100, 40, 8);
    EXPECT_EQ(p[0], (Point{102, 20}));
    EXPECT_EQ(p[10], (Point{110, 28}));
    EXPECT_EQ(p[43], (Point{18, 20}));
    // A circle: a 24 x 24 box with radius 50 is cut to radius 12 and touches all four sides.
    std::vector<Point> c = rrPoints(5, 5, 24, 24, 50);
    EXPECT_EQ(c[0], (Point{17, 5}));
    EXPECT_EQ(c[11], (Point{29, 17}));
    EXPECT_EQ(c[22], (Point{17, 29}));
    EXPECT_EQ(c[33], (Point{5, 17}));
}

TEST(WindowSlider, ValueRoundsToStepAndClamps) {
    WindowModel m = laidOut(96, 1);
    const Item& q = *findItem(m, kSharpness);
    const Item& w = *findItem(m, kResolution);
    const Item& f = *findItem(m, kSmoothness);
    ASSERT_EQ(w.tx1, 178);
    ASSERT_EQ(w.tx2, 462);
    struct Case {
        const Item* it;
        int x;
        int64_t want;
    };
    const Case cases[] = {
        {&w, -5000, 640},  {&w, 177, 640},  {&w, 178, 640},   {&w, 462, 3840}, {&w, 9000, 3840},
        {&w, 320, 2240},   // f = 0.5: 10 steps of 160 over 640
        {&w, 185, 640},    // 7/284 x 20 = 0.49 steps
        {&w, 186, 800},    // 8/284 x 20 = 0.56 steps
        {&q, 178, 20},     {&q, 462, 95},   {&q, 320, 58},    // 37.5 steps rounds away from zero
        {&f, 178, 10},     {&f, 462, 90},   {&f, 320, 50},
    };
    for (const Case& c : cases) EXPECT_EQ(sliderValue(*c.it, c.x), c.want) << c.it->id << " at x=" << c.x;
}

TEST(WindowSlider, FillIsClampedToTheTrack) {
    WindowModel m = laidOut(96, 1);
    const Item& f = *findItem(m, kSmoothness);
    const int len = f.tx2 - f.tx1;
    EXPECT_EQ(sliderFill(f, 10), 0);
    EXPECT_EQ(sliderFill(f, 90), len);
    EXPECT_EQ(sliderFill(f, 50), len / 2);
    // A viewer may store a frame rate beyond the window's range, or below it.
    EXPECT_EQ(sliderFill(f, 120), len);
    EXPECT_EQ(sliderFill(f, 5), 0);
    EXPECT_EQ(sliderFill(*findItem(m, kResolution), 1), 0);
}

TEST(WindowText, PinAndAddresses) {
    EXPECT_EQ(pinText("123456"), "123 456");
    EXPECT_EQ(pinText("ab cd!"), "ab  cd!");
    EXPECT_EQ(pinText("12345"), "12345");
    EXPECT_EQ(pinText(""), "");
    EXPECT_EQ(ipsText({}), "No network found");
    EXPECT_EQ(ipsText({"10.0.0.2"}), "10.0.0.2");
    EXPECT_EQ(ipsText({"10.0.0.2", "192.168.1.4", "172.16.0.9"}), "10.0.0.2    192.168.1.4");
}

SharedBytes solidJpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long n = 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &n, TJSAMP_420, 95, 0), 0);
    auto bytes = std::make_shared<const Bytes>(out, out + n);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

struct Bgr {
    int b, g, r;
};
Bgr pixel(const WindowModel& m, int x, int y) {
    const uint8_t* p = m.previewPix.data() + (size_t(y) * m.previewW + x) * 4;
    return {p[0], p[1], p[2]};
}
void expectNear(Bgr got, Bgr want, int tol, const char* where) {
    EXPECT_NEAR(got.b, want.b, tol) << where;
    EXPECT_NEAR(got.g, want.g, tol) << where;
    EXPECT_NEAR(got.r, want.r, tol) << where;
}

TEST(WindowPreview, WidePictureIsFittedCentredAndRounded) {
    WindowModel m = laidOut(96, 1);
    ASSERT_TRUE(buildPreview(m, solidJpeg(3840, 1080, 200, 100, 50)));
    ASSERT_EQ(m.previewW, 540);
    ASSERT_EQ(m.previewH, 304);
    ASSERT_EQ(m.previewPix.size(), 540u * 304 * 4);
    EXPECT_EQ(m.resText, "3840x1080");
    // dh = 1080 x 540 / 3840 = 151 rows from row (304 - 151) / 2 = 76 to 226.
    const Bgr band{30, 14, 12}, pic{50, 100, 200};
    expectNear(pixel(m, 270, 75), band, 0, "row above the picture");
    expectNear(pixel(m, 270, 76), pic, 3, "first picture row");
    expectNear(pixel(m, 270, 226), pic, 3, "last picture row");
    expectNear(pixel(m, 270, 227), band, 0, "row below the picture");
    expectNear(pixel(m, 0, 150), pic, 3, "left column is picture (full width)");
    expectNear(pixel(m, 539, 150), pic, 3, "right column is picture");
    // Beyond the corner arcs: the card colour.
    const Bgr corner{42, 22, 17};
    expectNear(pixel(m, 0, 0), corner, 0, "top left");
    expectNear(pixel(m, 539, 0), corner, 0, "top right");
    expectNear(pixel(m, 0, 303), corner, 0, "bottom left");
    expectNear(pixel(m, 539, 303), corner, 0, "bottom right");
    expectNear(pixel(m, 12, 12), band, 0, "inside the arc");
    for (size_t i = 3; i < m.previewPix.size(); i += 4) ASSERT_EQ(m.previewPix[i], 255);
}

TEST(WindowPreview, TallPictureFillsTheHeight) {
    WindowModel m = laidOut(96, 1);
    ASSERT_TRUE(buildPreview(m, solidJpeg(600, 1200, 0, 0, 255)));
    // dh = 1200 x 540 / 600 > 304: dw = 600 x 304 / 1200 = 152, from column 194.
    expectNear(pixel(m, 193, 150), {30, 14, 12}, 0, "left band");
    expectNear(pixel(m, 194, 150), {255, 0, 0}, 4, "first picture column");
    expectNear(pixel(m, 345, 150), {255, 0, 0}, 4, "last picture column");
    expectNear(pixel(m, 346, 150), {30, 14, 12}, 0, "right band");
}

TEST(WindowPreview, BadPictureKeepsThePreviewAndNoneClearsIt) {
    WindowModel m = laidOut(144, 1);
    ASSERT_TRUE(buildPreview(m, solidJpeg(64, 48, 10, 200, 10)));
    EXPECT_EQ(m.previewW, 810);
    EXPECT_EQ(m.previewH, 456);
    auto before = m.previewPix;
    EXPECT_FALSE(buildPreview(m, std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, 0xFF, 0xD9})));
    EXPECT_FALSE(buildPreview(m, std::make_shared<const Bytes>()));
    EXPECT_EQ(m.previewPix, before);
    EXPECT_EQ(m.resText, "64x48");
    EXPECT_TRUE(buildPreview(m, nullptr));
    EXPECT_TRUE(m.previewPix.empty());
}

}  // namespace
}  // namespace zc
