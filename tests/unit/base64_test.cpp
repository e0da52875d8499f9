#include <gtest/gtest.h>

#include <string>

#include "shell/base64.hpp"

namespace {

using shell::base64_decode;
using shell::base64_encode;

std::string encode(const std::string& bytes) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(Base64, EncodesTheRfcVectorsPadded) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes) << text;
    }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        const std::string text = encode(bytes);
        ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        ASSERT_EQ(base64_decode(text), bytes) << text;
        bytes += static_cast<char>(i * 7 + 3);
    }
}

TEST(Base64, RejectsEveryNonCanonicalText) {
    for (const char* text : {
             "Zg",         // padding missing
             "Zm8",        // padding missing
             "Zg=",        // padding short
             "Zg===",      // padding long
             "Zh==",       // non-zero trailing bits after one byte
             "Zm9=",       // non-zero trailing bits after two bytes
             "Zm 9v",      // white space
             "Zm9v\n",     // line break
             " Zm9v",      // leading blank
             "Zm9v\t",     // tab
             "Zm-v",       // URL-safe alphabet
             "Zm_v",       // URL-safe alphabet
             "Zm9*",       // foreign character
             "Z=9v",       // padding in the middle
             "Zg==Zg==",   // padding before the end
             "=",          // padding alone
             "====",       // padding alone
             "Zm\xC3\xA9",  // non-ASCII
         }) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << '"' << text << '"';
    }
    EXPECT_EQ(base64_decode(std::string("Zm9v\0AAA", 8)), std::nullopt);
}

}  // namespace
