// tlxsim: a firmware version as text, as the device says it in its version
// reply and as the report shows it.
//
// A version is four bytes, most significant first: major, minor, beta and
// a revision letter code. The text is "MAJOR.MM", then ".BB" when the beta
// is not 0, then the letter when its code is not 0, then "(Beta)" when the
// beta is not 0: 0x02390302 is "2.57.03b(Beta)". The letter code counts
// from 1 for "a"; a code past "z" stands for the character it adds up to
// ((96 + code) modulo 256), and one that adds up to no printable character
// (outside 0x20 to 0x7E) is shown as "?".
#pragma once

#include <cstdint>
#include <string>

namespace tlxsim {

std::string VersionText(uint32_t version);

}  // namespace tlxsim
