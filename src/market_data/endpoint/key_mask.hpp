// The mask of an API key in the texts both remote clients show (errors, log lines, the call logs):
// the Ethereum node's and the market-data service's, whose answers may quote the request.
#pragma once

#include <string>
#include <string_view>

namespace kelvara::market_data::endpoint {

// Replaces by "***" every spelling of `key` in `text`: as it is, or with any of its bytes
// percent-encoded, in either case and any number of times over ("%41", "%2541" and "%%341" all
// read as 'A' in the end), a blank also as '+' (as a query reads it). The text is read at each
// level of its decoding, so that a key holding an escape of its own is found as well; a mask
// covers whole units of the last level, so that no level of the text shown spells the key either
// (a '*' never joins an escape: on either side of a mask the text decodes as it did within the
// whole). Only a key holding a '*' may be spelt anew with a mask's stars; the text shown is then
// masked again, with masks that touch joined, until it spells the key nowhere or masking no longer
// changes it (a key of stars alone is left spelt by the mask itself).
void hide_key(std::string& text, std::string_view key);

// The same for a text that quotes a peer's bytes in hexadecimal digits this module wrote (a refused
// result, a selector), whose digits say nothing of the case the key was given in: beside what
// hide_key finds, every run of the text's digits that spells the key's bytes in hex, and, for a key
// of hexadecimal digits, the key itself, both compared without case, is replaced by "***" (runs
// that overlap are masked as one). Meant for a refusal's text: it reads the text once per form.
void hide_key_in_hex(std::string& text, std::string_view key);

}  // namespace kelvara::market_data::endpoint
