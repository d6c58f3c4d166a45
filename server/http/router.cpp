#include "server/http/router.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "server/http/chars.hpp"
#include "server/http/path.hpp"
#include "server/http/replies.hpp"

namespace http {

struct Router::Table {
  // The exact patterns, ordered by length and then bytes and searched by
  // halves: as quick as a hash table for the few patterns a server registers
  // (hashing a key costs about as much as comparing it with a few patterns),
  // and without a hash table's code in the static binary.
  std::vector<Entry> exact;
  std::vector<Entry> subtrees;  // longest first
  bool host_patterns = false;
  // Unique for the process's life: a table is never changed once published,
  // so a route found in it stays right for as long as it is current.
  std::uint64_t id = next_id();

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  static bool before(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
  std::vector<Entry>::const_iterator lower(std::string_view key) const {
    return std::lower_bound(
        exact.begin(), exact.end(), key,
        [](const Entry& e, std::string_view k) { return before(e.pattern, k); });
  }
  void add(const Entry& e) { exact.insert(lower(e.pattern), e); }
  const Entry* find(std::string_view key) const {
    auto it = lower(key);
    if (it == exact.end() || it->pattern.size() != key.size() ||
        !same_bytes(it->pattern.data(), key.data(), key.size()))
      return nullptr;
    return &*it;
  }
};

namespace {

std::string_view strip_port(std::string_view host) {
  // host:port, or [v6]:port; a value that does not split stays whole.
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return host;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return host;
    return host.substr(1, close - 1);
  }
  if (host.find(':') != colon) return host;  // a bare IPv6 address has no port
  return host.substr(0, colon);
}

}  // namespace

// ---- table --------------------------------------------------------------

Router::Router() : table_(nullptr) {
  tables_.push_back(std::make_unique<Table>());
  table_.store(tables_.back().get(), std::memory_order_release);
  path_table_.store(tables_.back()->id, std::memory_order_release);
}

Router::~Router() = default;

void Router::handle(std::string_view pattern, Handler handler) {
  std::lock_guard lock(write_lock_);
  if (pattern.empty()) throw std::logic_error("http: invalid pattern");
  if (handler == nullptr) throw std::logic_error("http: nil handler");
  const Table& current = *table_.load(std::memory_order_acquire);
  if (current.find(pattern) != nullptr) {
    throw std::logic_error("http: multiple registrations for " + std::string(pattern));
  }
  auto next = std::make_unique<Table>(current);
  next->id = Table::next_id();
  Entry e{std::string(pattern), handler};
  next->add(e);
  if (pattern.back() == '/') {
    auto at = std::find_if(next->subtrees.begin(), next->subtrees.end(),
                           [&](const Entry& s) { return s.pattern.size() < pattern.size(); });
    next->subtrees.insert(at, e);
  }
  if (pattern.front() != '/') next->host_patterns = true;
  bool by_path = !next->host_patterns && next->subtrees.empty();
  table_.store(next.get(), std::memory_order_release);
  path_table_.store(by_path ? next->id : 0, std::memory_order_release);
  tables_.push_back(std::move(next));
}

const Router::Entry* Router::match(const Table& t, std::string_view host,
                                   std::string_view path) const {
  auto try_key = [&t](std::string_view key) -> const Entry* {
    if (const Entry* e = t.find(key)) return e;
    for (const Entry& s : t.subtrees) {
      if (key.starts_with(s.pattern)) return &s;
    }
    return nullptr;
  };
  if (t.host_patterns) {
    std::string key(host);
    key.append(path);
    if (const Entry* e = try_key(key)) return e;
  }
  return try_key(path);
}

bool Router::wants_trailing_slash(const Table& t, std::string_view host,
                                  std::string_view path) const {
  if (t.subtrees.empty() || path.empty() || path.ends_with('/')) return false;
  std::string hp = std::string(host) + std::string(path);
  if (t.find(path) || t.find(hp)) return false;
  return t.find(std::string(path) + "/") || t.find(hp + "/");
}

Handler Router::route(ResponseWriter& w, const Request& req) const {
  if (req.target == "*") {
    star_reply(w, req);
    return nullptr;
  }
  const Table& t = *table_.load(std::memory_order_acquire);

  if (req.method == "CONNECT") {
    if (wants_trailing_slash(t, req.host, req.path)) {
      std::string target;
      escape_path(std::string(req.path) + "/", target);
      if (!req.query.empty()) target.append("?").append(req.query);
      redirect(w, req, target);
      return nullptr;
    }
    const Entry* e = match(t, req.host, req.path);
    return e ? e->handler : not_found;
  }

  std::string_view host = t.host_patterns ? strip_port(req.host) : req.host;
  std::string cleaned_storage;
  std::string_view cleaned = req.path_clean ? req.path : clean_path(req.path, cleaned_storage);
  if (!t.subtrees.empty() && wants_trailing_slash(t, host, cleaned)) {
    std::string target;
    escape_path(std::string(cleaned) + "/", target);
    if (!req.query.empty()) target.append("?").append(req.query);
    redirect(w, req, target);
    return nullptr;
  }
  // `clean_path` gives the path itself back when it is clean: no bytes to compare.
  if (cleaned.data() != req.path.data() && cleaned != req.path) {
    std::string target;
    if (req.opaque) {
      target.append(req.scheme).append(req.target.substr(req.scheme.size()));
    } else {
      // An absolute-form target keeps its scheme and authority in front, with
      // "://" between them even where the request had a single slash.
      if (!req.scheme.empty()) target.append(req.scheme).append("://").append(req.authority);
      escape_path(cleaned, target);
      if (req.has_query) target.append("?").append(req.query);
    }
    redirect(w, req, target);
    return nullptr;
  }
  const Entry* e = match(t, host, req.path);
  return e ? e->handler : not_found;
}

}  // namespace http
