// The key's mask in a hexadecimal text the module wrote of a peer's bytes: the key's digits and its
// bytes' digits are found whatever their case, beside every spelling the plain mask finds; nothing
// else of the text is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "market_data/endpoint/key_mask.hpp"

using namespace kelvara::market_data::endpoint;

namespace {

TEST(KeyMaskInHex, TheKeysDigitsAndItsBytesDigitsInAnyCase) {
    struct Case {
        std::string key, text, shown;
    };
    for (const Case& c : std::vector<Case>{
             // A key of hexadecimal digits in the lower-case digits the module writes, and the other
             // way round; mixed case on both sides.
             {"5E0C9F27", "with data: 005e0c9f2700", "with data: 00***00"},
             {"5e0c9f27", "with data: 005E0C9F2700", "with data: 00***00"},
             {"5e0C9f27", "selector 0x5E0c9F27", "selector 0x***"},
             // An odd number of digits, spelt from the middle of a byte.
             {"aBc", "0x0abcd", "0x0***d"},
             // Any key's bytes in hex, in either case: "sk_live_xyz" is 73 6b 5f 6c ...
             {"sk_live_xyz", "data: 00736b5f6c6976655f78797a00", "data: 00***00"},
             {"sk_live_xyz", "data: 736B5F6C6976655F78797A", "data: ***"},
             // A key of hexadecimal digits spelt as its bytes too ('5' is 35, 'e' is 65).
             {"5e0c", "0x0035653063", "0x00***"},
             // Spellings that overlap are one mask; ones that touch stay two.
             {"abab", "xABABABx", "x***x"},
             {"5e0c", "5e0c5E0C", "******"},
             // The plain mask's spellings are found too: the key as it is, percent-encoded.
             {"sk_live_xyz", "key sk_live_xyz, sk%5Flive%5fxyz", "key ***, ***"},
             // Not the key: a key of other characters in another case (the peer's own copy), a
             // key's digits cut short, digits of another byte.
             {"sk_live_xyz", "key SK_LIVE_XYZ", "key SK_LIVE_XYZ"},
             {"5e0c9f27", "0x5e0c9f2", "0x5e0c9f2"},
             {"sk_live_xyz", "736b5f6c6976655f78797b", "736b5f6c6976655f78797b"},
             // An empty key masks nothing.
             {"", "0x00", "0x00"},
         }) {
        std::string text = c.text;
        hide_key_in_hex(text, c.key);
        EXPECT_EQ(text, c.shown) << c.key << " in " << c.text;
    }
}

}  // namespace
