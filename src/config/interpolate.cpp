/*
 * Expands references in a single pass: `pos` marks how far the input has been handled, literal
 * stretches are copied unchanged, and each reference is replaced by what the lookup or its default
 * gives. The first reference that cannot be resolved ends the call, and the output built so far is
 * dropped.
 */
#include "config/interpolate.hpp"

#include "config/quote.hpp"
#include "util/secret_mask.hpp"
#include "util/text.hpp"

namespace tovik {

Result<std::string> interpolate_value(std::string_view value, const EnvLookup& env, bool secret) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = value.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(value.substr(pos));
      return out;
    }
    out.append(value.substr(pos, open - pos));
    const std::size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) {
      const std::string shown = secret ? std::string(kSecretMask) : mask_url_password(value);
      return fail(Error::config("unterminated `${` in config value: " + quote_text(shown)));
    }
    const std::string_view body = value.substr(open + 2, close - open - 2);
    const std::size_t sep = body.find(":-");
    // Without a ":-", sep is npos and substr takes the whole body. In `${ PORT :-80}` the name is
    // "PORT" and the default "80".
    const std::string name(trim_unicode_whitespace(body.substr(0, sep)));

    std::optional<std::string> found = env(name);
    // A variable that is set but empty counts as found, so its default is not used.
    if (found && is_valid_utf8(*found)) {
      out.append(*found);
    } else if (sep != std::string_view::npos) {
      out.append(body.substr(sep + 2));
    } else {
      return fail(Error::config("config references ${" + name + "} but " + name +
                                " is not set in the environment (use ${" + name +
                                ":-default} to supply a fallback)"));
    }
    pos = close + 1;
  }
}

}  // namespace tovik
