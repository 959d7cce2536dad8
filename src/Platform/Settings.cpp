// The settings store: one SQLite database per suite in
// $XDG_CONFIG_HOME/TaveloShared, table `settings` (key, type, value).
//
// Scalars keep SQLite's own types so that the file reads well in the sqlite3
// shell: a string as TEXT, an integer and a boolean as INTEGER, a real as REAL
// (NULL for NaN, which SQLite cannot hold), a date as INTEGER nanoseconds
// since 1970, data as BLOB, arrays and dictionaries as a BLOB in the form of
// PropertyListCodec.
//
// Connections stay open for the life of the process and are shared by every
// suite object of the same file. Values are never cached: each read is its
// own read transaction, which in WAL mode sees every commit made before it.
#include <tavelo/Platform/Settings.hpp>
#include <tavelo/ProductSettings.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/PropertyListCodec.hpp"
#include "Platform/SettingsInternal.hpp"
#include "Platform/StandardLocations.hpp"

namespace tavelo {

// ---- PropertyList views ----------------------------------------------------

namespace {

// IEEE round-to-nearest, spelled out because a float conversion of a double
// beyond the float range is undefined in C++.
float nearestFloat(double d) {
  constexpr double halfwayPastMax = 0x1.ffffffp127;  // FLT_MAX plus half an ulp
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  double magnitude = std::fabs(d);
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (magnitude >= halfwayPastMax) return d < 0 ? -inf : inf;
  if (magnitude > FLT_MAX) return d < 0 ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(d);
}

template <typename T>
std::optional<T> exactly(const PropertyList::Storage& storage) {
  if (const T* v = std::get_if<T>(&storage)) return *v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PropertyList::asString() const { return exactly<std::string>(value_); }
std::optional<PropertyListDate> PropertyList::asDate() const { return exactly<PropertyListDate>(value_); }
std::optional<PropertyListData> PropertyList::asData() const { return exactly<PropertyListData>(value_); }
std::optional<PropertyListArray> PropertyList::asArray() const { return exactly<PropertyListArray>(value_); }
std::optional<PropertyListDictionary> PropertyList::asDictionary() const {
  return exactly<PropertyListDictionary>(value_);
}

std::optional<std::int64_t> PropertyList::asInteger() const {
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? 1 : 0;
  if (const auto* d = std::get_if<double>(&value_)) {
    // [-2^63, 2^63): both bounds are exact doubles.
    if (std::trunc(*d) == *d && *d >= -0x1p63 && *d < 0x1p63) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> PropertyList::asDouble() const {
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

std::optional<float> PropertyList::asFloat() const {
  if (const auto* d = std::get_if<double>(&value_)) return nearestFloat(*d);
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<float>(*i);
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? 1.0f : 0.0f;
  return std::nullopt;
}

std::optional<bool> PropertyList::asBool() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&value_)) {
    if (*i == 0 || *i == 1) return *i == 1;
  }
  if (const auto* d = std::get_if<double>(&value_)) {
    if (*d == 0.0 || *d == 1.0) return *d == 1.0;
  }
  return std::nullopt;
}

// ---- Files and folders -----------------------------------------------------

namespace {

namespace fs = std::filesystem;

constexpr const char* folderName = "TaveloShared";
constexpr const char* fileSuffix = ".sqlite";
// The longest name SQLite gives a file beside the database: the rollback
// journal it uses until WAL is on.
constexpr std::size_t longestSidecarSuffix = sizeof(".sqlite-journal") - 1;
constexpr std::size_t maxFileNameLength = 255;
constexpr int busyTimeoutMs = 5000;

bool validSuiteName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() + longestSidecarSuffix <= maxFileNameLength;
}

// Creates missing folders with mode 0700, as XDG asks of created folders.
bool makeFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return ::chmod(folder.c_str(), 0700) == 0;
  if (errno == EEXIST) return true;
  if (errno != ENOENT || !folder.has_relative_path() || folder.parent_path() == folder) return false;
  if (!makeFolder(folder.parent_path())) return false;
  if (::mkdir(folder.c_str(), 0700) == 0) return ::chmod(folder.c_str(), 0700) == 0;
  return errno == EEXIST;
}

// Takes group and other permissions away from an existing folder or file of
// ours; the owner's own bits are left as the user set them.
void tighten(int fd, mode_t mode) {
  if ((mode & 077) != 0) (void)::fchmod(fd, mode & 0700);
}

bool prepareFolder(const fs::path& folder) {
  if (!makeFolder(folder)) return false;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (ok && st.st_uid == ::geteuid()) tighten(fd, st.st_mode);
  ::close(fd);
  return ok && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

struct FileIdentity {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// SQLite would create the file with the umask's mode; creating it here gives
// it 0600 whatever the umask is.
std::optional<FileIdentity> prepareFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool created = fd >= 0;
  // Non-blocking, so that a FIFO in the file's place cannot hang the open.
  if (!created && errno == EEXIST) fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<FileIdentity> identity;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (created) {
      (void)::fchmod(fd, 0600);
    } else if (st.st_uid == ::geteuid()) {
      tighten(fd, st.st_mode);
    }
    identity = FileIdentity{st.st_dev, st.st_ino};
  }
  ::close(fd);
  return identity;
}

// ---- Connections -----------------------------------------------------------

// Leaves a statement ready for its next use whichever way a call ends.
struct StatementUse {
  sqlite3_stmt* stmt;
  ~StatementUse() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// getpid() is a system call, and the id changes only in a child of fork(),
// where the handler clears it. (A child of vfork() only calls exec.)
std::atomic<pid_t> processID{0};

pid_t currentProcess() {
  static const bool watched = ::pthread_atfork(nullptr, nullptr, [] { processID.store(0); }) == 0;
  (void)watched;
  pid_t id = processID.load(std::memory_order_relaxed);
  if (id == 0) {
    id = ::getpid();
    processID.store(id, std::memory_order_relaxed);
  }
  return id;
}

struct Connection {
  std::mutex mutex;  // guards the handle and the statements
  sqlite3* db = nullptr;
  FileIdentity identity{};
  // The process that made it. A child made by fork() holds none of the file
  // locks that go with it, so the child never uses it.
  pid_t process = currentProcess();
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* erase = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;

  ~Connection() {
    // Closing an inherited connection could checkpoint the parent's WAL or
    // remove its files; it is left as it is.
    if (process != currentProcess()) return;
    for (sqlite3_stmt* stmt : {select, upsert, erase, begin, commit, rollback}) sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
};

bool ownedHere(const Connection& connection) { return connection.process == currentProcess(); }

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool prepare(sqlite3* db, const char* sql, sqlite3_stmt*& out) {
  return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &out, nullptr) == SQLITE_OK;
}

std::atomic<int> connectionsBeingMade{0};

// Opening may wait out the busy timeout on another process's lock; it runs
// with no lock of ours held.
std::shared_ptr<Connection> connect(const fs::path& file, FileIdentity identity) {
  connectionsBeingMade.fetch_add(1);
  struct Done {
    ~Done() { connectionsBeingMade.fetch_sub(1); }
  } done;
  auto connection = std::make_shared<Connection>();
  connection->identity = identity;
  // The file exists already; opening without CREATE keeps SQLite from making
  // one with another mode should it vanish meanwhile.
  int rc = sqlite3_open_v2(file.c_str(), &connection->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK || connection->db == nullptr) return nullptr;
  sqlite3* db = connection->db;
  sqlite3_busy_timeout(db, busyTimeoutMs);
  if (sqlite3_db_readonly(db, "main") != 0) return nullptr;
  if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=NORMAL") ||
      !exec(db, "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, value)")) {
    return nullptr;
  }
  if (!prepare(db, "SELECT type, value FROM settings WHERE key = ?1", connection->select) ||
      !prepare(db,
               "INSERT INTO settings (key, type, value) VALUES (?1, ?2, ?3) "
               "ON CONFLICT (key) DO UPDATE SET type = excluded.type, value = excluded.value",
               connection->upsert) ||
      !prepare(db, "DELETE FROM settings WHERE key = ?1", connection->erase) ||
      !prepare(db, "BEGIN IMMEDIATE", connection->begin) || !prepare(db, "COMMIT", connection->commit) ||
      !prepare(db, "ROLLBACK", connection->rollback)) {
    return nullptr;
  }
  return connection;
}

// One connection per database file, kept for the life of the process: closing
// the last connection of a WAL database checkpoints it, which would cost a
// disk sync on every open of a suite. A file replaced on disk gets a new one.
// The lock guards the map alone: connecting, and closing a connection that
// lost its place, happen outside it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> connections;
  // Connections inherited through fork(), kept from being closed.
  std::vector<std::shared_ptr<Connection>> inherited;
};

// Never destroyed, so that a suite used from a static destructor still works.
Registry& registry() {
  static Registry* const instance = [] {
    auto* made = new Registry;
    // A fork() while another thread holds the lock would leave it held in the
    // child for good.
    ::pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                     [] { registry().mutex.unlock(); });
    return made;
  }();
  return *instance;
}

// This process's connection to `file`, when it still has that file open.
std::shared_ptr<Connection> liveConnection(const std::string& file) {
  std::shared_ptr<Connection> connection;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.connections.find(file);
    if (found == r.connections.end() || !ownedHere(*found->second)) return nullptr;
    connection = found->second;
  }
  // The one check of the cheap path. A file whose mode lets group or others
  // in, or no longer lets its owner write, takes the whole preparation, which
  // tightens or refuses it.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      FileIdentity{st.st_dev, st.st_ino} != connection->identity || (st.st_mode & 077) != 0 ||
      (st.st_mode & S_IWUSR) == 0) {
    return nullptr;
  }
  return connection;
}

// Installs `fresh` unless another thread installed a connection to the same
// file meanwhile, and returns the one to use.
std::shared_ptr<Connection> install(const std::string& file, std::shared_ptr<Connection> fresh) {
  std::shared_ptr<Connection> released;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.connections[file];
  if (slot != nullptr && ownedHere(*slot) && slot->identity == fresh->identity) {
    released = std::move(fresh);  // closed once the lock is gone
    return slot;
  }
  if (slot != nullptr && !ownedHere(*slot)) r.inherited.push_back(std::move(slot));
  released = std::exchange(slot, fresh);
  return fresh;
}

// Keeps a connection inherited through fork() from ever being closed.
void keepIfInherited(std::shared_ptr<Connection> connection) {
  if (connection == nullptr || ownedHere(*connection)) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.inherited.push_back(std::move(connection));
}

std::shared_ptr<Connection> connectionTo(const std::string& file) {
  if (auto live = liveConnection(file)) return live;
  if (!prepareFolder(fs::path(file).parent_path())) return nullptr;
  auto identity = prepareFile(file);
  if (!identity) return nullptr;
  auto fresh = connect(file, *identity);
  if (fresh == nullptr) return nullptr;
  return install(file, std::move(fresh));
}

// ---- Rows ------------------------------------------------------------------

constexpr const char* typeString = "string";
constexpr const char* typeInteger = "integer";
constexpr const char* typeReal = "real";
constexpr const char* typeBoolean = "boolean";
constexpr const char* typeDate = "date";
constexpr const char* typeData = "data";
constexpr const char* typeArray = "array";
constexpr const char* typeDictionary = "dictionary";

void bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A zero-length blob needs a non-null pointer, or SQLite binds NULL.
void bindBlob(sqlite3_stmt* stmt, int index, const void* bytes, std::size_t size) {
  static const char empty = 0;
  sqlite3_bind_blob64(stmt, index, size == 0 ? &empty : bytes, size, SQLITE_TRANSIENT);
}

// Binds type and value; false when the value cannot be stored.
bool bindValue(sqlite3_stmt* stmt, const PropertyList& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    const PropertyList& whole;

    bool operator()(const std::string& v) const {
      bindText(stmt, 2, typeString);
      bindText(stmt, 3, settings::validUtf8(v));
      return true;
    }
    bool operator()(std::int64_t v) const {
      bindText(stmt, 2, typeInteger);
      sqlite3_bind_int64(stmt, 3, v);
      return true;
    }
    bool operator()(double v) const {
      bindText(stmt, 2, typeReal);
      sqlite3_bind_double(stmt, 3, v);  // NaN becomes NULL
      return true;
    }
    bool operator()(bool v) const {
      bindText(stmt, 2, typeBoolean);
      sqlite3_bind_int(stmt, 3, v ? 1 : 0);
      return true;
    }
    bool operator()(PropertyListDate v) const {
      bindText(stmt, 2, typeDate);
      sqlite3_bind_int64(stmt, 3, settings::dateNanoseconds(v));
      return true;
    }
    bool operator()(const PropertyListData& v) const {
      bindText(stmt, 2, typeData);
      bindBlob(stmt, 3, v.data(), v.size());
      return true;
    }
    bool encoded(const char* type, const PropertyList& whole) const {
      auto bytes = settings::encode(whole);
      if (!bytes) return false;
      bindText(stmt, 2, type);
      bindBlob(stmt, 3, bytes->data(), bytes->size());
      return true;
    }
    bool operator()(const PropertyListArray&) const { return encoded(typeArray, whole); }
    bool operator()(const PropertyListDictionary&) const { return encoded(typeDictionary, whole); }
  };
  return std::visit(Binder{stmt, value}, value.storage());
}

std::string_view columnBytes(sqlite3_stmt* stmt, int column) {
  const void* bytes = sqlite3_column_blob(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  if (bytes == nullptr || size <= 0) return {};
  return std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// A row that does not hold what its type says (written by something else, or
// damaged) reads as absent.
std::optional<PropertyList> readRow(sqlite3_stmt* stmt) {
  std::string_view type = columnBytes(stmt, 0);
  int storage = sqlite3_column_type(stmt, 1);
  if (type == typeString && storage == SQLITE_TEXT) return PropertyList(settings::validUtf8(columnBytes(stmt, 1)));
  if (type == typeInteger && storage == SQLITE_INTEGER) return PropertyList(sqlite3_column_int64(stmt, 1));
  if (type == typeReal && storage == SQLITE_FLOAT) return PropertyList(sqlite3_column_double(stmt, 1));
  if (type == typeReal && storage == SQLITE_NULL) return PropertyList(std::numeric_limits<double>::quiet_NaN());
  if (type == typeBoolean && storage == SQLITE_INTEGER) {
    std::int64_t flag = sqlite3_column_int64(stmt, 1);
    if (flag == 0 || flag == 1) return PropertyList(flag == 1);
    return std::nullopt;
  }
  if (type == typeDate && storage == SQLITE_INTEGER) {
    return PropertyList(settings::dateFromNanoseconds(sqlite3_column_int64(stmt, 1)));
  }
  if (type == typeData && storage == SQLITE_BLOB) {
    std::string_view bytes = columnBytes(stmt, 1);
    return PropertyList(PropertyListData(bytes.begin(), bytes.end()));
  }
  if ((type == typeArray || type == typeDictionary) && storage == SQLITE_BLOB) {
    auto value = settings::decode(columnBytes(stmt, 1));
    bool matches = value && (type == typeArray ? value->asArray().has_value() : value->asDictionary().has_value());
    if (matches) return value;
  }
  return std::nullopt;
}

}  // namespace

// ---- SettingsSuite ---------------------------------------------------------

struct SettingsSuite::Impl {
  std::string name;
  std::string file;
  std::shared_ptr<Connection> opened;
  // What the calls use: `opened`, or after a fork() one of `held`.
  std::atomic<Connection*> current{nullptr};
  std::mutex mutex;  // guards `held`
  std::vector<std::shared_ptr<Connection>> held;

  ~Impl() {
    keepIfInherited(std::move(opened));
    for (auto& connection : held) keepIfInherited(std::move(connection));
  }
};

namespace settings {

struct SuiteAccess {
  static const Connection& current(const SettingsSuite& suite) {
    return *suite.impl_->current.load(std::memory_order_acquire);
  }

  // This process's connection for the suite, or nullptr when none can be made.
  static Connection* connection(const SettingsSuite& suite) {
    SettingsSuite::Impl& impl = *suite.impl_;
    Connection* current = impl.current.load(std::memory_order_acquire);
    if (ownedHere(*current)) return current;
    // An object inherited through fork(): it moves to the child's own
    // connection to the same file.
    auto own = connectionTo(impl.file);
    if (own == nullptr) return nullptr;
    Connection* raw = own.get();
    std::lock_guard lock(impl.mutex);
    impl.held.push_back(std::move(own));
    impl.current.store(raw, std::memory_order_release);
    return raw;
  }
};

}  // namespace settings

SettingsSuite::SettingsSuite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SettingsSuite::~SettingsSuite() = default;

std::unique_ptr<SettingsSuite> SettingsSuite::open(std::string_view requested) {
  std::string name = settings::validUtf8(requested);
  if (!validSuiteName(name)) return nullptr;
  auto home = locations::configurationDirectory();
  if (!home) return nullptr;
  auto impl = std::make_unique<Impl>();
  // Joined as a string: this runs on every open, and parsing paths would
  // cost more than the rest of it after the one stat.
  impl->file = home->native();
  if (!impl->file.ends_with('/')) impl->file += '/';
  impl->file.append(folderName).append("/").append(name).append(fileSuffix);
  impl->opened = connectionTo(impl->file);
  if (impl->opened == nullptr) return nullptr;
  impl->current.store(impl->opened.get(), std::memory_order_relaxed);
  impl->name = std::move(name);
  return std::unique_ptr<SettingsSuite>(new SettingsSuite(std::move(impl)));
}

std::unique_ptr<SettingsSuite> SettingsSuite::standard() { return open(standardSuiteName()); }

std::string SettingsSuite::standardSuiteName() { return product::bundleIdentifier; }

const std::string& SettingsSuite::name() const { return impl_->name; }

namespace {

std::optional<PropertyList> selectRow(Connection& c, std::string_view storedKey) {
  StatementUse use{c.select};
  bindText(use.stmt, 1, storedKey);
  if (sqlite3_step(use.stmt) != SQLITE_ROW) return std::nullopt;
  return readRow(use.stmt);
}

bool run(sqlite3_stmt* stmt) {
  StatementUse use{stmt};
  return sqlite3_step(stmt) == SQLITE_DONE;
}

bool eraseRow(Connection& c, std::string_view storedKey) {
  StatementUse use{c.erase};
  bindText(use.stmt, 1, storedKey);
  return sqlite3_step(use.stmt) == SQLITE_DONE;
}

}  // namespace

std::optional<PropertyList> SettingsSuite::object(std::string_view key) const {
  std::string storedKey = settings::validUtf8(key);
  Connection* c = settings::SuiteAccess::connection(*this);
  if (c == nullptr) return std::nullopt;
  std::lock_guard lock(c->mutex);
  return selectRow(*c, storedKey);
}

void SettingsSuite::set(std::string_view key, const PropertyList& value) {
  std::string storedKey = settings::validUtf8(key);
  Connection* c = settings::SuiteAccess::connection(*this);
  if (c == nullptr) return;
  std::lock_guard lock(c->mutex);
  StatementUse use{c->upsert};
  bindText(use.stmt, 1, storedKey);
  if (!bindValue(use.stmt, value)) return;
  (void)sqlite3_step(use.stmt);
}

void SettingsSuite::remove(std::string_view key) {
  std::string storedKey = settings::validUtf8(key);
  Connection* c = settings::SuiteAccess::connection(*this);
  if (c == nullptr) return;
  std::lock_guard lock(c->mutex);
  (void)eraseRow(*c, storedKey);
}

namespace settings {

std::optional<std::string> takeStringIfKnown(const SettingsSuite& suite, std::string_view key,
                                             std::span<const std::string_view> known) {
  auto knownString = [&](const std::optional<PropertyList>& value) -> std::optional<std::string> {
    auto text = value ? value->asString() : std::nullopt;
    if (text && std::find(known.begin(), known.end(), *text) != known.end()) return text;
    return std::nullopt;
  };
  // Most takes find nothing to take; a plain read settles those without
  // taking the write lock.
  if (!knownString(suite.object(key))) return std::nullopt;
  std::string storedKey = validUtf8(key);
  Connection* c = SuiteAccess::connection(suite);
  if (c == nullptr) return std::nullopt;
  std::lock_guard lock(c->mutex);
  if (!run(c->begin)) return std::nullopt;
  auto taken = knownString(selectRow(*c, storedKey));
  if (taken && eraseRow(*c, storedKey) && run(c->commit)) return taken;
  if (sqlite3_get_autocommit(c->db) == 0) (void)run(c->rollback);
  return std::nullopt;
}

pid_t connectionProcess(const SettingsSuite& suite) { return SuiteAccess::current(suite).process; }

int connectionsInProgress() { return connectionsBeingMade.load(); }

}  // namespace settings

namespace {
template <auto view>
auto readAs(const SettingsSuite& suite, std::string_view key) -> decltype((std::declval<PropertyList>().*view)()) {
  auto value = suite.object(key);
  if (!value) return std::nullopt;
  return (*value.*view)();
}
}  // namespace

std::optional<std::string> SettingsSuite::string(std::string_view key) const {
  return readAs<&PropertyList::asString>(*this, key);
}
std::optional<std::int64_t> SettingsSuite::integer(std::string_view key) const {
  return readAs<&PropertyList::asInteger>(*this, key);
}
std::optional<double> SettingsSuite::number(std::string_view key) const {
  return readAs<&PropertyList::asDouble>(*this, key);
}
std::optional<float> SettingsSuite::float32(std::string_view key) const {
  return readAs<&PropertyList::asFloat>(*this, key);
}
std::optional<bool> SettingsSuite::boolean(std::string_view key) const {
  return readAs<&PropertyList::asBool>(*this, key);
}
std::optional<PropertyListDate> SettingsSuite::date(std::string_view key) const {
  return readAs<&PropertyList::asDate>(*this, key);
}
std::optional<PropertyListData> SettingsSuite::data(std::string_view key) const {
  return readAs<&PropertyList::asData>(*this, key);
}
std::optional<PropertyListArray> SettingsSuite::array(std::string_view key) const {
  return readAs<&PropertyList::asArray>(*this, key);
}
std::optional<PropertyListDictionary> SettingsSuite::dictionary(std::string_view key) const {
  return readAs<&PropertyList::asDictionary>(*this, key);
}

}  // namespace tavelo
