#include "core/routes.hpp"

#include "core/json.hpp"
#include "core/options.hpp"

namespace qb {

// Minimal table until the full router lands: the health answer only.
http::Handler routes() {
  return [](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/health" && (r.method == "GET" || r.method == "HEAD")) {
      w.header().set("Content-Type", "application/json");
      w.write(toJSON(json{{"status", "ok"}, {"version", kVersion}}) + "\n");
      return;
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(404);
    w.write("404 page not found\n");
  };
}

}  // namespace qb
