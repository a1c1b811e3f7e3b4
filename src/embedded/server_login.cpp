/*
 * Carries the client side of a PostgreSQL login over a connected socket until the server is ready
 * for a query. log_in sends the startup packet, then loops: Exchange reads one message, and its
 * type, its authentication code and the current Step choose the reply or the failure. Scram builds
 * the replies and keeps the nonce, its first message and the expected server signature between
 * calls, so first, respond and verified must run in that order. scram_proof is the computation
 * beneath it and keeps no state. One deadline bounds all waiting on the socket.
 */
#include "embedded/server_login.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

#include "embedded/identifier_answer.hpp"
#include "util/sha256.hpp"

namespace tovik::embedded::detail {
namespace {

// The major version is in the upper 16 bits and the minor in the lower: 3 * 65536 + 0.
constexpr std::uint32_t kProtocol3 = 196608;  // 3.0
// AuthenticationRequest codes.
constexpr std::uint32_t kAuthOk = 0;
constexpr std::uint32_t kAuthCleartext = 3;
constexpr std::uint32_t kAuthMd5 = 5;
constexpr std::uint32_t kAuthSasl = 10;
constexpr std::uint32_t kAuthSaslContinue = 11;
constexpr std::uint32_t kAuthSaslFinal = 12;
constexpr std::string_view kScram = "SCRAM-SHA-256";

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The protocol sends integers in network byte order: kProtocol3 becomes the bytes 00 03 00 00 on
// any host.
std::string int32_bytes(std::uint32_t v) {
  const std::uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), sizeof n);
}

// Copies instead of casting, since the offset may be unaligned (next reads at offset 1). The
// caller must make sure that four bytes follow `at`; nothing here checks it.
std::uint32_t uint32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return ntohl(v);
}

// The length field counts itself but not the type byte: a body of 10 bytes is announced as 14 and
// takes 15 on the wire.
std::string message(char type, std::string_view body) {
  return std::string(1, type) + int32_bytes(static_cast<std::uint32_t>(4 + body.size())) + std::string(body);
}

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte: 18 bytes need 24 + 1. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4) + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each trailing
  // '='. "QUI=" decodes to n = 3 and is cut to the 2 bytes "AB"; left in, the zero would change
  // the salt and with it the proof.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string sha256(std::string_view data) {
  const Digest digest = Sha256::of(data);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The value of attribute `name` ("r", "s", "i", "v") in a SCRAM message, none when absent.
std::optional<std::string_view> attribute(std::string_view text, char name) {
  // A value runs to the next comma and may itself hold '=': in "r=abc,s=QUI=,i=4096" the name 's'
  // gives "QUI=". The first match wins, "v=" gives an empty value rather than none, and the result
  // points into `text`, which must outlive it.
  while (!text.empty()) {
    const auto end = text.find(',');
    const std::string_view part = text.substr(0, end);
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return part.substr(2);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Error timed_out() { return Error::config("the login did not end within the time left"); }

// One side of the login: whole messages written, and read one at a time, each exactly.
class Exchange {
 public:
  Exchange(int socket, std::chrono::steady_clock::time_point deadline) : socket_(socket), deadline_(deadline) {}

  Status send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; without it the
      // SIGPIPE could end the whole process.
      const ssize_t n = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(Error::config("could not send the login: " + os_text(errno)));
      }
      // Reached when the socket's buffer is full or a signal interrupted the send. The bytes still
      // unsent stay in the view, so the next round goes on where this one stopped.
      const int ready = wait_for(socket_, POLLOUT, deadline_);
      if (ready == 0) return fail(timed_out());
      if (ready < 0) return fail(Error::config("could not wait for the server: " + os_text(errno)));
    }
    return {};
  }

  // The next message's type and body. Nothing beyond it is read: the answer to the query that follows
  // the login is read by its own reader. The deadline is looked at for every message, not only when a
  // read would block: a peer that sends without pause would otherwise hold the login for as long as it
  // sends.
  Result<std::pair<char, std::string>> next() {
    if (std::chrono::steady_clock::now() >= deadline_) return fail(timed_out());
    char head[5];
    TOVIK_TRY(read_exactly(head, sizeof head));
    const std::uint32_t length = uint32_at(std::string_view(head, sizeof head), 1);
    // The length includes its own 4 bytes, so a smaller one would wrap in the subtraction below.
    // The upper bound is checked before the body is allocated, so that the peer's number does not
    // decide how much memory is taken.
    if (length < 4 || length > kMaxLoginMessageBytes) {
      return fail(Error::config("the login held a message of " + std::to_string(length) +
                                " bytes, which no server sends for it"));
    }
    std::string body(length - 4, '\0');
    TOVIK_TRY(read_exactly(body.data(), body.size()));
    return std::pair<char, std::string>(head[0], std::move(body));
  }

 private:
  Status read_exactly(char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      // Looked at before every recv, as a peer that sends a byte at a time would keep the socket
      // readable and so never reach the wait below.
      if (std::chrono::steady_clock::now() >= deadline_) return fail(timed_out());
      const ssize_t n = ::recv(socket_, into + got, size - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      // Zero bytes mean that the peer closed its side, as recv is not called with a size of 0: an
      // empty body skips the loop.
      if (n == 0) return fail(Error::config("the connection was closed during the login"));
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(Error::config("could not read the login's answer: " + os_text(errno)));
      }
      const int ready = wait_for(socket_, POLLIN, deadline_);
      if (ready == 0) return fail(timed_out());
      if (ready < 0) return fail(Error::config("could not wait for the server: " + os_text(errno)));
    }
    return {};
  }

  // Borrowed: nothing here closes it, so the caller can go on with the same connection after the
  // login.
  int socket_;
  std::chrono::steady_clock::time_point deadline_;
};

// The SCRAM-SHA-256 exchange, from the server's offer of mechanisms to its final message.
class Scram {
 public:
  // Keeps a view of the password, not a copy; the string must outlive this object, as the login
  // passed to log_in does.
  explicit Scram(std::string_view password) : password_(password) {}

  // The SASLInitialResponse; none when the offer lacks SCRAM-SHA-256 (or no random nonce could be had).
  std::optional<std::string> first(std::string_view mechanisms) {
    bool offered = false;
    // The offer is a list of NUL-terminated names closed by an empty one. For "SCRAM-SHA-256" and
    // two NULs, the first name ends at 13, and the search from 14 finds an empty name and stops.
    for (std::size_t at = 0; at < mechanisms.size();) {
      const auto end = mechanisms.find('\0', at);
      const std::string_view name = mechanisms.substr(at, end == std::string_view::npos ? end : end - at);
      if (name == kScram) offered = true;
      if (end == std::string_view::npos || name.empty()) break;
      at = end + 1;
    }
    // 18 is a multiple of 3, so the nonce is 24 base64 characters without padding. Base64 has no
    // comma, which would end the attribute early.
    unsigned char raw[18];
    if (!offered || RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
    nonce_ = base64(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    // The user name is left empty because the startup packet has already named the user. This part
    // is kept without the "n,," header, since the signed text in scram_proof starts with it in
    // this form.
    client_first_bare_ = "n=,r=" + nonce_;
    const std::string initial = "n,," + client_first_bare_;
    // The mechanism's name ends with a NUL, then comes the length of the initial message, then the
    // message: 3 + 5 + 24 = 32 bytes here.
    return message('p', std::string(kScram) + '\0' + int32_bytes(static_cast<std::uint32_t>(initial.size())) +
                            initial);
  }

  // The SASLResponse to the server's first message, or why there is none.
  Result<std::string> respond(std::string_view server_first) {
    const auto nonce = attribute(server_first, 'r');
    const auto salt_text = attribute(server_first, 's');
    const auto iterations_text = attribute(server_first, 'i');
    auto refused = [](const std::string& why) { return fail(Error::config("the SCRAM login failed: " + why)); };
    // The server must return our nonce with its own part appended. A nonce that is merely equal,
    // or starts otherwise, does not belong to this exchange.
    if (!nonce || !salt_text || !iterations_text || nonce->size() <= nonce_.size() ||
        nonce->substr(0, nonce_.size()) != nonce_) {
      return refused("the server's first message is not one of SCRAM-SHA-256");
    }
    std::uint32_t iterations = 0;
    const auto [end, ec] = std::from_chars(iterations_text->data(), iterations_text->data() + iterations_text->size(),
                                           iterations);
    // The whole text must be a number, so "4096x" is refused. The cap matters because the key
    // derivation does not look at the deadline: the server's count alone would decide how long it
    // runs.
    if (ec != std::errc() || end != iterations_text->data() + iterations_text->size() || iterations == 0 ||
        iterations > kMaxScramIterations) {
      return refused("the server asked for " + std::string(*iterations_text) + " iterations (at most " +
                     std::to_string(kMaxScramIterations) + " are computed)");
    }
    const auto salt = unbase64(*salt_text);
    if (!salt) return refused("the server's salt is not base64");
    // "biws" is the base64 of "n,,", the header sent in first; the two must change together or the
    // server refuses the proof.
    const std::string client_final_bare = "c=biws,r=" + std::string(*nonce);
    const ScramProof proof =
        scram_proof(password_, *salt, iterations, client_first_bare_, server_first, client_final_bare);
    server_signature_ = proof.server_signature;
    return message('p', client_final_bare + ",p=" + proof.proof);
  }

  // Whether the server's final message proves that it knows the password.
  bool verified(std::string_view server_final) const {
    const auto signature = attribute(server_final, 'v');
    // Before respond has run, the expected signature is empty, and a final message of "v=" would
    // compare equal to it; the emptiness check rules that out.
    return signature && !server_signature_.empty() && *signature == server_signature_;
  }

 private:
  std::string_view password_;
  std::string nonce_;
  std::string client_first_bare_;
  std::string server_signature_;
};

}  // namespace

ScramProof scram_proof(std::string_view password, std::string_view salt, std::uint32_t iterations,
                       std::string_view client_first_bare, std::string_view server_first,
                       std::string_view client_final_bare) {
  unsigned char salted[SHA256_DIGEST_LENGTH];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), EVP_sha256(), sizeof salted, salted);
  const std::string_view salted_password(reinterpret_cast<char*>(salted), sizeof salted);
  // Both sides sign this text, so the three messages must be byte for byte those exchanged, joined
  // by commas; the client's final one goes in without its proof.
  const std::string auth_message =
      std::string(client_first_bare) + "," + std::string(server_first) + "," + std::string(client_final_bare);
  const std::string client_key = hmac(salted_password, "Client Key");
  // The signature is keyed with the hash of the client key. A server that stores just this hash
  // can compute the signature, XOR it out of the proof, and check that the hash of the result
  // matches.
  const std::string signature = hmac(sha256(client_key), auth_message);
  std::string proof = client_key;
  for (std::size_t i = 0; i < proof.size() && i < signature.size(); ++i) proof[i] ^= signature[i];
  // The second value is what the server should send as its own signature: the same text, signed
  // with a key derived from the same salted password.
  return {base64(proof), base64(hmac(hmac(salted_password, "Server Key"), auth_message))};
}

Status log_in(int socket, const ServerLogin& login, std::chrono::steady_clock::time_point deadline) {
  Exchange exchange(socket, deadline);
  std::string startup = int32_bytes(kProtocol3);
  for (const std::string_view part : {std::string_view("user"), std::string_view(login.user),
                                      std::string_view("database"), std::string_view("postgres"),
                                      std::string_view("application_name"), std::string_view("tovik")}) {
    // Names and values alternate, each ended by a NUL; the one more NUL after the loop ends the
    // list.
    startup.append(part).push_back('\0');
  }
  startup.push_back('\0');
  // The startup packet has no type byte, so message() cannot build it; its length still counts
  // itself.
  TOVIK_TRY(exchange.send(int32_bytes(static_cast<std::uint32_t>(4 + startup.size())) + startup));

  // The steps of the one SCRAM exchange, in the only order a server that this library initialised takes
  // them. Nothing of the password leaves before the server has offered SCRAM, and the login counts as
  // accepted only once the server has proven that it knows the password.
  enum class Step { kOffer, kServerFirst, kServerFinal, kAccepted, kAuthenticated };
  Scram scram(login.password);
  Step step = Step::kOffer;
  for (;;) {
    TOVIK_ASSIGN_OR_RETURN(auto next, exchange.next());
    const auto& [type, body] = next;
    switch (type) {
      case 'R': {
        // uint32_at and substr below need these four bytes.
        if (body.size() < 4) return fail(Error::config("the login held an authentication request without a code"));
        const std::uint32_t code = uint32_at(body, 0);
        const std::string_view data = std::string_view(body).substr(4);
        if (code == kAuthCleartext || code == kAuthMd5) {
          return fail(Error::config(std::string("the server asked for the password ") +
                                    (code == kAuthCleartext ? "in clear" : "as MD5") +
                                    ", which a server that this library initialised never does; nothing of it "
                                    "was sent"));
        }
        if (code == kAuthSasl && step == Step::kOffer) {
          const auto initial = scram.first(data);
          if (!initial) return fail(Error::config("the server offered no SASL mechanism that this start uses"));
          TOVIK_TRY(exchange.send(*initial));
          step = Step::kServerFirst;
        } else if (code == kAuthSaslContinue && step == Step::kServerFirst) {
          TOVIK_ASSIGN_OR_RETURN(const std::string response, scram.respond(data));
          TOVIK_TRY(exchange.send(response));
          step = Step::kServerFinal;
        } else if (code == kAuthSaslFinal && step == Step::kServerFinal) {
          if (!scram.verified(data)) {
            return fail(Error::config("the SCRAM login failed: the server did not prove that it knows the password"));
          }
          step = Step::kAccepted;
        } else if (code == kAuthOk && step == Step::kAccepted) {
          // A step apart from kAccepted, so that a valid server signature alone does not let 'Z'
          // end the login; AuthenticationOk has to come as well.
          step = Step::kAuthenticated;
        } else if (code == kAuthOk) {
          return fail(Error::config("the server accepted the login without proving that it knows the password"));
        } else if (code == kAuthSasl || code == kAuthSaslContinue || code == kAuthSaslFinal) {
          // The codes are known, but the step did not match above: a second offer after the first,
          // for one.
          return fail(Error::config("the login held an authentication out of turn"));
        } else {
          return fail(Error::config("the server asked for an authentication (code " + std::to_string(code) +
                                    ") that this start does not use"));
        }
        break;
      }
      case 'E': {
        const std::string text = error_text(body);
        return fail(Error::config("the login was refused" + (text.empty() ? std::string() : ": " + text)));
      }
      case 'Z':
        if (step != Step::kAuthenticated) {
          return fail(Error::config("the server was ready before the login was accepted"));
        }
        return {};
      // These are skipped at any step without moving it. A stream of them cannot hold the loop,
      // since next() looks at the deadline before each message.
      case 'N':  // NoticeResponse
      case 'S':  // ParameterStatus
      case 'K':  // BackendKeyData
      case 'v':  // NegotiateProtocolVersion
        break;
      default:
        return fail(Error::config(std::string("the login held a message of type '") + type +
                                  "', which no server sends for it"));
    }
  }
}

}  // namespace tovik::embedded::detail
