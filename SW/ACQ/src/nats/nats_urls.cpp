// The URL list of --to/--from: one parser, for the commands' checks and for
// the client's library, which connects to what it accepts.
#include <cstdlib>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/nats.hpp"
#include "nats_urls.hpp"

namespace kavrix::acq::nats {

namespace {

[[noreturn]] void usage(const std::string& m) { throw Error(ErrorKind::BadSetting, m); }

struct Url {
  std::string scheme, host, port, userInfo;
};

Url split_url(const std::string& u) {
  Url r;
  std::string rest = u;
  const auto sep = rest.find("://");
  if (sep != std::string::npos) {
    r.scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  } else {
    r.scheme = "nats";
  }
  // The last '@' ends the user information, so a password that itself holds '@' stays whole in
  // userInfo and no piece of it lands in the host, which printable() shows.
  const auto at = rest.rfind('@');
  if (at != std::string::npos) {
    r.userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  r.port = "4222";
  if (!rest.empty() && rest.front() == '[') {
    // An IPv6 literal keeps its brackets (the client's URL form); the port
    // follows the closing one.
    const auto close = rest.find(']');
    r.host = rest.substr(0, close == std::string::npos ? std::string::npos : close + 1);
    if (close != std::string::npos && close + 1 < rest.size()) {
      // Text after the bracket that does not start with ':' leaves the port empty, which
      // parse_urls refuses; "[::1]" alone keeps the default.
      r.port = rest[close + 1] == ':' ? rest.substr(close + 2) : std::string();
    }
    // An unclosed bracket is passed on as an empty host, so that parse_urls refuses it.
    if (close == std::string::npos) r.host.clear();
    return r;
  }
  const auto colon = rest.rfind(':');
  if (colon != std::string::npos) {
    r.host = rest.substr(0, colon);
    r.port = rest.substr(colon + 1);
  } else {
    r.host = rest;
  }
  return r;
}

// Leaves userInfo out, since the result goes into error messages.
std::string printable(const Url& u) { return u.scheme + "://" + u.host + ":" + u.port; }

}  // namespace

std::vector<std::string> parse_urls(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // `<=` gives an empty text or a trailing comma one last, empty item, which is refused below; the
  // last item sets pos past the size and so ends the loop.
  while (pos <= text.size()) {
    const auto comma = text.find(',', pos);
    const std::string one = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (one.empty()) usage("--to/--from: an empty URL in \"" + printable_urls(text) + "\"");
    const Url u = split_url(one);
    if (!u.userInfo.empty())
      usage("the URL " + printable(u) +
            " holds user information; give credentials with --user-file, --token-file or KAVRIX_NATS_USER/"
            "KAVRIX_NATS_PASSWORD/KAVRIX_NATS_TOKEN");
    if (u.scheme != "nats" && u.scheme != "tls")
      usage("the URL " + printable(u) + " is neither nats:// nor tls://");
    if (u.host.empty()) usage("the URL " + printable(u) + " names no host");
    char* end = nullptr;
    const long port = std::strtol(u.port.c_str(), &end, 10);
    // `*end` catches trailing text such as "4222x"; a number too large for long comes back as its
    // limit and fails the range check.
    if (u.port.empty() || *end != 0 || port < 1 || port > 65535)
      usage("the URL " + printable(u) + " has no valid port");
    out.push_back(printable(u));
  }
  return out;
}

std::string printable_urls(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto comma = text.find(',', pos);
    const std::string one = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (!out.empty()) out += ',';
    if (!one.empty()) out += printable(split_url(one));
  }
  return out;
}

std::string certificate_host(const std::string& url) {
  const Url u = split_url(url);
  // The client's URL form keeps an IPv6 literal's brackets; a certificate does not.
  if (u.host.size() >= 2 && u.host.front() == '[') return u.host.substr(1, u.host.size() - 2);
  return u.host;
}

}  // namespace kavrix::acq::nats
