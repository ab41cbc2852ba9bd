/*
 * Maps how Beast's parser stopped on a head to its end: 431 for a head over the limit, 400 for
 * other Beast HTTP errors except the stream ending, and a drop for any other error.
 */
#include "core/http/http1_head.hpp"

#include <boost/beast/http/error.hpp>

namespace qb::http::detail {

namespace bhttp = boost::beast::http;

bool isParseError(const boost::system::error_code& ec) {
  static const auto& cat = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == cat && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

HeadEnd headEnd(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return {HeadEnd::Refuse, 431, "431 Request Header Fields Too Large"};
  if (isParseError(ec)) return {HeadEnd::Refuse, 400, "400 Bad Request"};
  if (ec) return {HeadEnd::Drop, 0, {}};
  return {};
}

}  // namespace qb::http::detail
