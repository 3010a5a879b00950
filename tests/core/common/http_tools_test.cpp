#include "core/common/http_tools.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct B64Case {
  const char* text;
  std::string bytes;
};

// References made with coreutils `base64 -w0` (printf '%s' TEXT | base64 -w0)
// and, for the binary rows, `head -c 48 /dev/urandom > r.bin; base64 -w0
// r.bin; xxd -i r.bin` and `printf '\x00\xff\xfe\x80\x7f\x01' | base64`.
const B64Case kValid[] = {
    {"", ""},
    {"Zg==", "f"},
    {"Zm8=", "fo"},
    {"Zm9v", "foo"},
    {"Zm9vYg==", "foob"},
    {"Zm9vYmE=", "fooba"},
    {"Zm9vYmFy", "foobar"},
    {"TWFuIGlzIGRpc3Rpbmd1aXNoZWQ=", "Man is distinguished"},
    {"AP/+gH8B", std::string("\x00\xff\xfe\x80\x7f\x01", 6)},
    {"Erzcfjsd6bPyrhkpj67O/dVX8Y6nEG41tMRvmhI0a6a+EOFBzXydGGmd6YqGAhhd",
     std::string("\x12\xbc\xdc\x7e\x3b\x1d\xe9\xb3\xf2\xae\x19\x29\x8f\xae\xce\xfd"
                 "\xd5\x57\xf1\x8e\xa7\x10\x6e\x35\xb4\xc4\x6f\x9a\x12\x34\x6b\xa6"
                 "\xbe\x10\xe1\x41\xcd\x7c\x9d\x18\x69\x9d\xe9\x8a\x86\x02\x18\x5d",
                 48)},
};

TEST(Base64Decode, MatchesCoreutilsReferences) {
  for (const auto& c : kValid) EXPECT_EQ(http_tools::base64_decode(c.text), c.bytes) << c.text;
}

// Text that is not plain base64: what each odd character does.
const B64Case kOdd[] = {
    {"TWFu", "Man"},
    {"TWE=", "Ma"},
    {"TQ==", "M"},
    {"TQ", ""},               // a short final group without '=' yields nothing
    {"TWFuTQ", "Man"},
    {"=TWFu", ""},            // '=' at the first place: nothing, nothing after it
    {"T=Fu", ""},             // '=' at the second place
    {"TWFu=TWFu", "Man"},     // nothing after the first '=' is read
    {"TWE=TWFu", "Ma"},
    // A line break takes a place with the value 0 and shifts later groups:
    // "TW\nF" decodes as T, W, 0, F and "uTWF" follows.
    {"TW\nFuTWF", std::string("\x4d\x60\x05\xb9\x35\x85", 6)},
    {"TW Fu", std::string("\x4d\x60\x05", 3)},  // a space counts like a line break
    {"!!!!", std::string("\x00\x00\x00", 3)},
};

TEST(Base64Decode, OddCharactersTakeAPlace) {
  for (const auto& c : kOdd) EXPECT_EQ(http_tools::base64_decode(c.text), c.bytes) << c.text;
}

}  // namespace
