// The start's own SCRAM-SHA-256 client, against the exchange that RFC 7677 gives as its example: a proof
// or a signature computed wrongly would fail every login at a server's address, and every such address
// would then be one that could not be told.
#include <gtest/gtest.h>

#include <string>

#include "embedded/server_login.hpp"

namespace tovik::embedded::detail {
namespace {

TEST(ScramProof, MatchesTheExampleExchange) {
  const std::string salt("\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81", 16);
  const std::string nonce = "rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  const ScramProof proof = scram_proof("pencil", salt, 4096, "n=user,r=rOprNGfwEbeRWgbNEkqO",
                                       "r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "c=biws,r=" + nonce);
  EXPECT_EQ(proof.proof, "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_EQ(proof.server_signature, "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
}

}  // namespace
}  // namespace tovik::embedded::detail
