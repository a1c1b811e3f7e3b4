#pragma once

#include <string>

namespace tovik {

// The shortest decimal digits that read back as `value`, laid out without an exponent: "-1", "0.25",
// "100000000000000000000" for 1e20, "1000000000000000000000000000000" for 1e30 (the shortest digits,
// padded with zeros, not the exact binary value). NaN is "NaN", the infinities "inf" and "-inf".
std::string shortest_decimal(double value);

// shortest_decimal with ".0" appended to a finite value that has no fraction, as a found float is shown
// in mapping messages ("1.0", "1.5", "inf").
std::string float_with_point(double value);

}  // namespace tovik
