#pragma once

// Hash strings written by libargon2's own encoder (and, for the variations, from its raw output with
// hand-written fields), with other variants, versions and costs than this library writes.
namespace tovik::test::vectors {

// "hunter2", argon2i, m=4096, t=3, p=2, 24-byte output.
inline constexpr const char* kArgon2i = "$argon2i$v=19$m=4096,t=3,p=2$c29tZXNhbHRzb21lc2FsdA$ePRTZlxV5B9xY4g7mFDSfX/cth44zdjM";
// "correct horse", argon2d, m=8192, t=1, p=1, 64-byte output.
inline constexpr const char* kArgon2d =
    "$argon2d$v=19$m=8192,t=1,p=1$MDEyMzQ1Njc4OWFiY2RlZg$tm7PqQlZpG7pVn/egiB/2AdKZNl8tcPlafRzMemtWP15FC7pJILhnLOVqVV59wzkDFdM3t1dVnfltydzVMuigw";
// "hunter2" from here on.
inline constexpr const char* kVersion16 =
    "$argon2id$v=16$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$vqL8RqXbN/Cyy9g6uWimT1DGz8xVL6clFEa0jPK8bNQ";
inline constexpr const char* kHighCosts =
    "$argon2id$v=19$m=65536,t=3,p=4$Ymlnc2FsdGJpZ3NhbHQxMg$IPUZhpYXwxmwaQebTRuwHot65JkmWtGxFGpPdLqHdSQ";
// Computed with m=19456; the string leaves m out.
inline constexpr const char* kNoMemoryCost =
    "$argon2id$v=19$t=2,p=1$bm9tc2FsdG5vbXNhbHQxMg$C4LlIn5SrNNMqFZG5lRVNO3u08Lh4b8THC5SRNI8tfQ";
inline constexpr const char* kNoVersion =
    "$argon2id$m=19456,t=2,p=1$bm92c2FsdG5vdnNhbHQxMg$56JQz+Y6Yag2DSKyJyHjAHpn2UYOA+E449EDLfugwT8";
// Associated data "context".
inline constexpr const char* kWithData =
    "$argon2id$v=19$m=64,t=1,p=1,data=Y29udGV4dA$YWRzYWx0YWRzYWx0YWRzYQ$T7c357cssy0kSLdcrNO1kSViKv6eO9jphgBjsvpq1kM";
inline constexpr const char* kWithoutItsData =
    "$argon2id$v=19$m=64,t=1,p=1$YWRzYWx0YWRzYWx0YWRzYQ$T7c357cssy0kSLdcrNO1kSViKv6eO9jphgBjsvpq1kM";
inline constexpr const char* kOutput10 = "$argon2id$v=19$m=64,t=1,p=1$c2hvcnRvdXRwdXRzYWx0IQ$OLFRUKZJzyr9/A";
inline constexpr const char* kOutput64 =
    "$argon2id$v=19$m=64,t=1,p=1$bG9uZ291dHB1dHNhbHQhIQ$mL+lmLfHf88otGE4vP7ftEDxY1Ck9gGkS4TDgLaFRqtv5TAzxmv84uf6kOxWgq0H6+8j/kjWkB8w2GBtqA2NDw";

// "hunter2", one lane, version 19, from a second build of libargon2 (with its vector code): each side of
// every limit of libsodium's Argon2 (16-byte salt, output of 16 bytes or more, Argon2i with 3 passes or
// more), the baseline costs and a memory cost that is no multiple of 4 KiB.
inline constexpr const char* kBaseline =
    "$argon2id$v=19$m=19456,t=2,p=1$YmFzZWxpbmVzYWx0YmFzZQ$ynmWXf9/bR1oliiP5yYjEKAkbY0ZvRHpKSD6PbaMlkQ";
inline constexpr const char* kArgon2iThreePasses =
    "$argon2i$v=19$m=256,t=3,p=1$YXJnb24yaW9uZWxhbmUhIQ$lIAjkw0Z6x4xz1P7hlBcWsRDdGaRI5htfk11O+XKrC0";
inline constexpr const char* kArgon2iTwoPasses =
    "$argon2i$v=19$m=256,t=2,p=1$YXJnb24yaXR3b3Bhc3Nlcw$uwiTG2cOR5ElOKpd5FfA+HLmidaYW4JWDKyIyPSz6S8";
inline constexpr const char* kSalt8 = "$argon2id$v=19$m=64,t=2,p=1$ZWlnaHRzYWw$0diXFD25NJLdDgdPNneeABT0jbk9uJ1Qb0b2Md3cpTY";
inline constexpr const char* kSalt20 =
    "$argon2id$v=19$m=64,t=2,p=1$dHdlbnR5Ynl0ZXNvZnNhbHQhISE$kdppW1dF5n8CEgbAtq5++9RrkW1iE4qBRT4zL0RLNiE";
inline constexpr const char* kOutput16 = "$argon2id$v=19$m=64,t=1,p=1$c2l4dGVlbm91dHB1dCEhIQ$CskJGMCXs3WiUfpWMqt2nQ";
inline constexpr const char* kOutput15 = "$argon2id$v=19$m=64,t=1,p=1$ZmlmdGVlbm91dHB1dCEhIQ$fAAptNkAI8ZblA23k8UW";
inline constexpr const char* kOddMemory =
    "$argon2id$v=19$m=4099,t=1,p=1$b2RkbWVtb3J5c2FsdCEhIQ$7gA+tVgWMcQRGs05o4t2A1Q0fyjCw4PhSFKYtRrTl54";

// A valid salt and output to build malformed strings around.
inline constexpr const char* kSalt = "c29tZXNhbHRzb21lc2FsdA";
inline constexpr const char* kOutput = "ePRTZlxV5B9xY4g7mFDSfX/cth44zdjM";

}  // namespace tovik::test::vectors
