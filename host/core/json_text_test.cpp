#include "host/core/json_text.h"

#include <gtest/gtest.h>

namespace zc {
namespace {

TEST(JsonText, EscapesLikeTheSavedFilesAlwaysHad) {
    struct Case { std::string in, out; } cases[] = {
        {"123456", "\"123456\""},
        {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
        {"q\"\\", "\"q\\\"\\\\\""},
        {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"\xff" "a", "\"\\ufffda\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zc
