/*
 * Keeps registry-style keys and typed values in one text file per hive. A lookup reads the file,
 * parses it unless the same text is cached, and searches the resulting HiveData. A change goes
 * through modify_hive, which takes a lock, loads a fresh copy, edits it and renames a newly
 * written file over the old one. Readers take no lock, because the rename leaves them either the
 * old text or the new one. Key paths are normalised before comparison, and keys and value names
 * match without regard to case.
 */
#include "platform/registry_store.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug_output.h"
#include "platform/paths.h"

namespace platform {
namespace {

// Written as the first line of a hive. The parser skips lines equal to it but does not require it;
// a comment that differs from it is kept like other comments.
constexpr const char* kHiveHeader = "; Pelorix settings hive, format 1";

struct StoredValue {
    // Empty for the key's unnamed value, which the file writes as @.
    std::string name;
    RegistryValue value;
};

// A line of the file that is not a value this store understands (free text, comments,
// types of another writer, sections it cannot read). A rewrite keeps it in its place:
// after the value it followed when the hive was read.
struct KeptLine {
    size_t after_values;  // number of the key's values before it
    std::string text;
};

struct StoredKey {
    std::string path;  // normalised, case as first written
    std::vector<StoredValue> values;
    std::vector<KeptLine> kept;
    size_t values_read = 0;  // values that came from the file; new ones go after the kept lines
};

struct HiveData {
    std::vector<StoredKey> keys;
    std::vector<std::string> preamble;  // kept lines before the first section
    // A section line that cannot be read and the lines under it: written at the end, so
    // that nothing a rewrite adds can fall under it.
    std::vector<std::string> unreadable_sections;
};

bool same_name(const std::string& a, const std::string& b)
{
    // Without the size test, "Path" would match "PathExtra", as just the first four bytes are
    // compared.
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// True when `key` is `path` or lies below it.
bool is_at_or_below(const std::string& key, const std::string& path)
{
    // The empty path is the root, so each stored key lies below it.
    if (path.empty())
        return true;
    if (key.size() < path.size() || strncasecmp(key.c_str(), path.c_str(), path.size()) != 0)
        return false;
    // Keeps "AB" from counting as a child of "A": after the shared prefix, index 1 would have to
    // hold a backslash.
    return key.size() == path.size() || key[path.size()] == '\\';
}

// The result points into hive.keys and is invalid once ensure_key appends a key, which may move
// the elements.
StoredKey* find_key(HiveData& hive, const std::string& path)
{
    for (auto& key : hive.keys)
        if (same_name(key.path, path))
            return &key;
    return nullptr;
}

// A stored descendant is enough: a hive with the single section [A\B] also has key A, although
// find_key returns null for A.
bool key_exists_in(const HiveData& hive, const std::string& path)
{
    for (const auto& key : hive.keys)
        if (is_at_or_below(key.path, path))
            return true;
    return false;
}

StoredKey& ensure_key(HiveData& hive, const std::string& path)
{
    if (StoredKey* key = find_key(hive, path))
        return *key;
    // values_read of 0 suits a key added by a change; for keys read from the file, parse_hive sets
    // it at the end.
    hive.keys.push_back(StoredKey{path, {}, {}, 0});
    return hive.keys.back();
}

// ---- text form -------------------------------------------------------------------

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void append_hex_byte(std::string& out, unsigned char c)
{
    static const char digits[] = "0123456789abcdef";
    out += digits[c >> 4];
    out += digits[c & 15];
}

// Quoted text: backslash, quote and control bytes escaped.
std::string quote(const std::string& text)
{
    std::string out = "\"";
    // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the < 0x20 test
    // and be escaped. This way UTF-8 text stays readable in the file.
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            // Line breaks must be escaped because the parser splits the file into lines before it
            // looks at quotes.
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            append_hex_byte(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Parses a quoted text starting at line[pos] == '"'; pos ends after the closing quote.
bool unquote(const std::string& line, size_t& pos, std::string* out)
{
    if (pos >= line.size() || line[pos] != '"')
        return false;
    ++pos;
    out->clear();
    // Each pass takes one character or one whole escape. Falling out of the loop means that the
    // line ended before a closing quote; out then holds a partial text that must not be used.
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"')
            return true;
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (pos >= line.size())
            return false;
        char e = line[pos++];
        switch (e) {
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'x': {
            // Exactly two digits belong to the escape: \x012 is byte 1 followed by the character
            // 2.
            if (pos + 2 > line.size())
                return false;
            int hi = hex_digit(line[pos]), lo = hex_digit(line[pos + 1]);
            if (hi < 0 || lo < 0)
                return false;
            *out += static_cast<char>(hi * 16 + lo);
            pos += 2;
            break;
        }
        // Restores an escaped backslash or quote; an unknown escape yields its letter, so \q reads
        // as q.
        default: *out += e; break;
        }
    }
    return false;
}

// Key paths in section lines: control bytes, '%' and ']' as %HH.
std::string encode_path(const std::string& path)
{
    std::string out;
    for (unsigned char c : path) {
        // The escape sign itself has to be escaped: a%41 is written as a%2541 and decodes to a%41
        // again, not to aA.
        if (c < 0x20 || c == 0x7f || c == '%' || c == ']') {
            out += '%';
            append_hex_byte(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool decode_path(const std::string& text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "A%5" i is 1, i + 2 equals the size 3, and the
        // path is rejected.
        if (i + 2 >= text.size())
            return false;
        int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Uses a readable form where parse_value can restore the same type and bytes from it. A DWORD that
// is not 4 bytes long, or a string with a zero byte in it, takes the hex form: type 3 with bytes 1
// and 255 becomes hex(3):01,ff.
std::string format_value(const StoredValue& v)
{
    std::string line = v.name.empty() ? std::string("@") : quote(v.name);
    line += '=';
    const auto& data = v.value.data;
    if (v.value.type == REG_TYPE_DWORD && data.size() == 4) {
        uint32_t x = 0;
        // The bytes are in the machine's own order, as registry_dword stores them; the text form
        // is a number, so 300 gives dword:0000012c.
        std::memcpy(&x, data.data(), 4);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", x);
        line += buf;
    } else if (v.value.type == REG_TYPE_STRING &&
               (data.empty() || std::memchr(data.data(), 0, data.size()) == nullptr)) {
        line += quote(std::string(data.begin(), data.end()));
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "hex(%u):", v.value.type);
        line += buf;
        for (size_t i = 0; i < data.size(); ++i) {
            if (i)
                line += ',';
            append_hex_byte(line, data[i]);
        }
    }
    return line;
}

// Reads the name, requires = directly after it, and picks the value's form by the prefix of the
// rest. On false *out may be partly filled, so the caller has to discard it.
bool parse_value(const std::string& line, StoredValue* out)
{
    size_t pos = 0;
    if (line[0] == '@') {
        out->name.clear();
        pos = 1;
    } else if (!unquote(line, pos, &out->name)) {
        return false;
    }
    if (pos >= line.size() || line[pos] != '=')
        return false;
    ++pos;
    std::string rest = line.substr(pos);
    out->value.data.clear();
    if (!rest.empty() && rest[0] == '"') {
        size_t p = 0;
        std::string text;
        if (!unquote(rest, p, &text))
            return false;
        out->value.type = REG_TYPE_STRING;
        out->value.data.assign(text.begin(), text.end());
        return true;
    }
    if (rest.compare(0, 6, "dword:") == 0) {
        char* end = nullptr;
        errno = 0;
        // strtoul reports overflow in errno but does not clear it, hence the reset above. *end
        // rejects trailing characters, and the last test matters where unsigned long is wider than
        // 32 bits.
        unsigned long x = std::strtoul(rest.c_str() + 6, &end, 16);
        if (errno || end == rest.c_str() + 6 || *end || x > 0xFFFFFFFFul)
            return false;
        uint32_t v = static_cast<uint32_t>(x);
        out->value.type = REG_TYPE_DWORD;
        out->value.data.resize(4);
        std::memcpy(out->value.data.data(), &v, 4);
        return true;
    }
    if (rest.compare(0, 4, "hex(") == 0) {
        char* end = nullptr;
        unsigned long type = std::strtoul(rest.c_str() + 4, &end, 10);
        if (!end || end[0] != ')' || end[1] != ':' || type > 0xFFFFFFFFul)
            return false;
        out->value.type = static_cast<uint32_t>(type);
        const char* p = end + 2;
        // An empty list is valid and gives a value with no bytes.
        while (*p) {
            int hi = hex_digit(p[0]);
            // p[1] is looked at after p[0] proved to be a digit, so the scan cannot run past the
            // terminating zero; a single digit at the end fails here.
            int lo = hi < 0 ? -1 : hex_digit(p[1]);
            if (hi < 0 || lo < 0)
                return false;
            out->value.data.push_back(static_cast<uint8_t>(hi * 16 + lo));
            p += 2;
            if (*p == ',')
                ++p;
            else if (*p)
                return false;
        }
        return true;
    }
    return false;
}

// Loads a hive file. A missing file is an empty hive; false when it exists but cannot
// be read (a writer must then not replace it).
// The text of a hive file: true with an empty text when it is missing; false when it
// exists but cannot be read.
bool read_hive_text(const std::string& path, std::string* text)
{
    text->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st{};
    // Tests the open descriptor and not the path, so the file checked is the one that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool parse_hive(const std::string& text, HiveData* hive);

bool load_hive(const std::string& path, HiveData* hive)
{
    hive->keys.clear();
    std::string text;
    if (!read_hive_text(path, &text))
        return false;
    return parse_hive(text, hive);
}

// Returns true for any text, as a line that cannot be read is kept and not treated as an error. A
// section that appears twice is merged into the first one, and of two values with the same name
// the later wins.
bool parse_hive(const std::string& text, HiveData* hive)
{
    hive->keys.clear();

    // Points into hive->keys, so it has to be set again after each ensure_key call.
    StoredKey* current = nullptr;
    // Where lines that are not values go: the section being read, or the last one read
    // (after a section line that cannot be read), or the preamble.
    bool in_unreadable_section = false;
    auto keep = [&](const std::string& line) {
        if (in_unreadable_section)
            hive->unreadable_sections.push_back(line);
        else if (current)
            current->kept.push_back(KeptLine{current->values.size(), line});
        else
            hive->preamble.push_back(line);
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line == kHiveHeader)
            continue;  // the serialiser writes these itself
        if (line[0] == ';' || line[0] == '#') {
            keep(line);
            continue;
        }
        if (line[0] == '[') {
            // The last ] ends the section, as encode_path writes one inside a path as %5d. For
            // [A\B] close is 4 and substr(1, 3) gives A\B.
            size_t close = line.rfind(']');
            std::string decoded;
            if (close == std::string::npos || !decode_path(line.substr(1, close - 1), &decoded)) {
                // With no current key, value lines below this section are kept with it and do not
                // land in the section above.
                current = nullptr;
                in_unreadable_section = true;
                keep(line);
                continue;
            }
            current = &ensure_key(*hive, registry_normalise_path(decoded));
            in_unreadable_section = false;
            continue;
        }
        StoredValue value;
        if (!current || !parse_value(line, &value)) {
            keep(line);  // not read, but never dropped by a rewrite
            continue;
        }
        bool replaced = false;
        for (auto& v : current->values)
            if (same_name(v.name, value.name)) {
                // Replaced in place: the name keeps its first spelling, and the positions in kept
                // stay right because the number of values is unchanged.
                v.value = value.value;
                replaced = true;
            }
        if (!replaced)
            current->values.push_back(std::move(value));
    }
    // Done after the whole text, since a repeated section may still add values to an earlier key.
    for (auto& key : hive->keys)
        key.values_read = key.values.size();
    return true;
}

// A hive for reading. A session start looks settings up many times: the text is parsed
// again only when it differs from the text parsed last time. Null when the file exists
// but cannot be read.
std::shared_ptr<const HiveData> read_hive(const std::string& path)
{
    struct Parsed {
        std::string path, text;
        // Shared ownership keeps a hive alive for a caller that is still searching it when its
        // slot is refilled. It is const because several callers may hold the same copy;
        // modify_hive loads its own.
        std::shared_ptr<const HiveData> data;
    };
    static std::mutex lock;
    // Two slots filled in turn, so alternating lookups in the user and machine hives need not
    // parse again while both files stay unchanged.
    static Parsed parsed[2];
    static unsigned next = 0;
    std::string text;
    if (!read_hive_text(path, &text))
        return nullptr;
    {
        // The guard is not held during the parse below, so two threads may parse the same text at
        // once; each then returns its own complete copy.
        std::lock_guard<std::mutex> guard(lock);
        for (const Parsed& p : parsed)
            if (p.data && p.path == path && p.text == text)
                return p.data;
    }
    auto data = std::make_shared<HiveData>();
    if (!parse_hive(text, data.get()))
        return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    Parsed& slot = parsed[next++ % 2];
    slot.path = path;
    slot.text = std::move(text);
    slot.data = data;
    return data;
}

std::string serialise(const HiveData& hive)
{
    std::string text = kHiveHeader;
    text += '\n';
    for (const auto& line : hive.preamble) {
        text += line;
        text += '\n';
    }
    for (const auto& key : hive.keys) {
        text += "\n[";
        text += encode_path(key.path);
        text += "]\n";
        // Values read from the file with the kept lines between them where they stood,
        // then the kept lines after the last of them, then values added since.
        const size_t read = std::min(key.values_read, key.values.size());
        // k passes through the kept lines once. With values a and b from the file and a comment
        // between them (after_values 1), i = 0 writes a, and i = 1 writes the comment and then b.
        // A value c added since comes at i = 2, equal to read, after the remaining kept lines.
        size_t k = 0;
        for (size_t i = 0; i < key.values.size(); ++i) {
            for (; i < read && k < key.kept.size() && key.kept[k].after_values <= i; ++k) {
                text += key.kept[k].text;
                text += '\n';
            }
            if (i == read) {
                for (; k < key.kept.size(); ++k) {
                    text += key.kept[k].text;
                    text += '\n';
                }
            }
            text += format_value(key.values[i]);
            text += '\n';
        }
        // Lines are left here when no value was added after reading, including when the key has no
        // values.
        for (; k < key.kept.size(); ++k) {
            text += key.kept[k].text;
            text += '\n';
        }
    }
    if (!hive.unreadable_sections.empty())
        text += '\n';
    for (const auto& line : hive.unreadable_sections) {
        text += line;
        text += '\n';
    }
    return text;
}

std::string parent_directory(const std::string& path)
{
    // A bare file name lies in the working directory; a slash at index 0 as the last one means the
    // root directory.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Runs one change of a hive under its exclusive lock and writes the result atomically.
// `change` returns false to abandon (nothing written).
template <typename Change>
bool modify_hive(Hive hive, Change change)
{
    // `change` must not modify the same hive again: the nested call would open the lock file anew
    // and wait for the lock held here.
    const std::string path = registry_hive_path(hive);
    if (path.empty())
        return false;
    const std::string dir = parent_directory(path);
    // The machine hive is readable by every user; the user hive only by its owner.
    const mode_t mode = hive == Hive::Machine ? 0644 : 0600;
    if (!make_directories(dir, hive == Hive::Machine ? 0755 : 0700))
        return false;
    // The lock is on a file of its own because the rename gives the hive a new inode: a writer
    // that had waited on the old hive file would hold a lock that no longer protects the current
    // one. The lock file therefore stays in place afterwards.
    int lock_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (lock_fd < 0)
        return false;
    while (flock(lock_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(lock_fd);
            return false;
        }
    }
    bool ok = false;
    HiveData data;
    // Loading under the lock makes the change build on the previous writer's result. If loading
    // fails, the existing file is left alone.
    if (load_hive(path, &data) && change(data)) {
        // The temporary file is in the hive's directory and so on the same file system, as an
        // atomic rename needs. mkostemp replaces the Xs in place, hence the writable,
        // zero-terminated copy.
        std::string temp = path + ".XXXXXX";
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back('\0');
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            const std::string text = serialise(data);
            // fchmod sets the exact mode, which the umask does not reduce. fsync precedes the
            // rename so that the hive's name does not move to data still waiting to be written.
            bool written = fchmod(fd, mode) == 0 && write_all(fd, text.data(), text.size()) &&
                           fsync(fd) == 0;
            // close stands first so that it runs even after a failed write.
            written = (::close(fd) == 0) && written;
            if (written && ::rename(name.data(), path.c_str()) == 0)
                ok = true;
            else
                ::unlink(name.data());
        }
    }
    flock(lock_fd, LOCK_UN);
    ::close(lock_fd);
    return ok;
}

// True when a write to the hive could take its lock and replace its file.
bool hive_writable(Hive hive)
{
    // Checks without replacing the hive. The directory must accept the lock and temporary files,
    // and a directory at the hive's path could not be replaced by a file. The lock file may be
    // created here, but its lock is not taken, so a later write can still fail.
    const std::string path = registry_hive_path(hive);
    if (path.empty() || access(parent_directory(path).c_str(), W_OK) != 0)
        return false;
    if (is_directory(path))
        return false;
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                    hive == Hive::Machine ? 0644 : 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::string env_or_empty(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string registry_normalise_path(const std::string& key_path)
{
    std::string out;
    bool pending_separator = false;
    for (char c : key_path) {
        if (c == '\\') {
            // Held back until another character follows, which drops a trailing separator; while
            // out is empty, a leading one is not recorded at all.
            pending_separator = !out.empty();
            continue;
        }
        if (pending_separator) {
            out += '\\';
            pending_separator = false;
        }
        out += c;
    }
    return out;
}

// PELORIX_REGISTRY_DIR takes precedence for both hives. Otherwise the user hive needs an absolute
// XDG_CONFIG_HOME or, failing that, HOME; with neither the result is empty, which the callers
// treat as failure.
std::string registry_hive_path(Hive hive)
{
    std::string dir = env_or_empty("PELORIX_REGISTRY_DIR");
    if (!dir.empty())
        return dir + (hive == Hive::User ? "/user.reg" : "/machine.reg");
    if (hive == Hive::Machine)
        return "/etc/pelorix/machine.reg";
    std::string config = env_or_empty("XDG_CONFIG_HOME");
    if (config.empty() || config[0] != '/') {
        std::string home = env_or_empty("HOME");
        if (home.empty())
            return std::string();
        config = home + "/.config";
    }
    return config + "/pelorix/user.reg";
}

bool registry_key_exists(Hive hive, const std::string& key_path)
{
    const std::string path = registry_hive_path(hive);
    if (path.empty() || !is_regular_file(path))
        return false;
    const std::shared_ptr<const HiveData> data = read_hive(path);
    return data && key_exists_in(*data, registry_normalise_path(key_path));
}

// A key known just through a descendant counts as existing, so no section is written for it.
bool registry_create_key(Hive hive, const std::string& key_path)
{
    const std::string path = registry_normalise_path(key_path);
    // Opening an existing key needs no write, but full access needs a writable hive.
    if (registry_key_exists(hive, path))
        return hive_writable(hive);
    return modify_hive(hive, [&](HiveData& data) {
        ensure_key(data, path);
        return true;
    });
}

// A null `value` makes this a test for existence, and on false *value is untouched. The key needs
// a section of its own here; a stored descendant is not enough.
bool registry_get_value(Hive hive, const std::string& key_path, const std::string& name,
                        RegistryValue* value)
{
    const std::string file = registry_hive_path(hive);
    const std::shared_ptr<const HiveData> data = file.empty() ? nullptr : read_hive(file);
    if (!data)
        return false;
    const std::string normalised = registry_normalise_path(key_path);
    const StoredKey* key = nullptr;
    for (const auto& k : data->keys)
        if (same_name(k.path, normalised)) {
            key = &k;
            break;
        }
    if (!key)
        return false;
    for (const auto& v : key->values)
        if (same_name(v.name, name)) {
            if (value)
                *value = v.value;
            return true;
        }
    return false;
}

bool registry_set_value(Hive hive, const std::string& key_path, const std::string& name,
                        const RegistryValue& value, bool create_key)
{
    const std::string path = registry_normalise_path(key_path);
    return modify_hive(hive, [&](HiveData& data) {
        // A parent known just through a descendant passes this test, and ensure_key then gives it
        // its own section.
        if (!create_key && !key_exists_in(data, path))
            return false;
        StoredKey& key = ensure_key(data, path);
        for (auto& v : key.values)
            if (same_name(v.name, name)) {
                v.value = value;
                return true;
            }
        key.values.push_back(StoredValue{name, value});
        return true;
    });
}

// The values share one lock and one file replacement, so a reader sees the old set or the new one,
// and a failed write leaves the old. A name listed twice ends with its later value. With
// create_key set, an empty list still creates the key.
bool registry_set_values(Hive hive, const std::string& key_path,
                         const std::vector<std::pair<std::string, RegistryValue>>& values, bool create_key)
{
    const std::string path = registry_normalise_path(key_path);
    return modify_hive(hive, [&](HiveData& data) {
        if (!create_key && !key_exists_in(data, path))
            return false;
        StoredKey& key = ensure_key(data, path);
        for (const auto& [name, value] : values) {
            bool replaced = false;
            for (auto& v : key.values)
                if (same_name(v.name, name)) {
                    v.value = value;
                    replaced = true;
                    break;
                }
            if (!replaced)
                key.values.push_back(StoredValue{name, value});
        }
        return true;
    });
}

// False, with no rewrite, when the key or the value is missing. The section stays after its last
// value is gone, so the key still exists.
bool registry_delete_value(Hive hive, const std::string& key_path, const std::string& name)
{
    const std::string path = registry_normalise_path(key_path);
    return modify_hive(hive, [&](HiveData& data) {
        StoredKey* key = find_key(data, path);
        if (!key)
            return false;
        for (size_t i = 0; i < key->values.size(); ++i)
            if (same_name(key->values[i].name, name)) {
                key->values.erase(key->values.begin() + static_cast<std::ptrdiff_t>(i));
                // Keeps the kept lines beside their neighbours. With a, b, c read and a comment
                // after b (after_values 2), deleting a at i = 0 leaves values_read 2 and
                // after_values 1, so the comment still follows b.
                if (i < key->values_read) {
                    --key->values_read;
                    for (auto& kept : key->kept)
                        if (kept.after_values > i)
                            --kept.after_values;
                }
                return true;
            }
        return false;
    });
}

RegistryValue registry_dword(uint32_t value)
{
    RegistryValue v;
    v.type = REG_TYPE_DWORD;
    v.data.resize(4);
    std::memcpy(v.data.data(), &value, 4);
    return v;
}

// Stores the characters without a terminating zero. A zero byte inside the text is stored as well
// and makes format_value use the hex form.
RegistryValue registry_string(const std::string& text)
{
    RegistryValue v;
    v.type = REG_TYPE_STRING;
    v.data.assign(text.begin(), text.end());
    return v;
}

}  // namespace platform
