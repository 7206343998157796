// The URL list's parts that the client's library needs beyond the public
// parse_urls: one parser of URLs, in libkavrix-acq.
#pragma once

#include <string>

namespace kavrix::acq::nats {

// The host a server's certificate must name for `url` (one of parse_urls's
// results): an IPv6 literal without its brackets.
std::string certificate_host(const std::string& url);

}  // namespace kavrix::acq::nats
