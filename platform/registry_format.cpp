// The export-file form of a hive: parsing what regedit and this store write, and
// writing it back.
#include <array>
#include <cstdio>

#include "platform/hex_digit.h"
#include "platform/registry_hive.h"
#include "platform/registry_store.h"
#include "platform/registry_utf16.h"

namespace platform::registry {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";  // 8-bit text in hex() data
constexpr std::array<std::string_view, 2> kLocalMachine = {"HKEY_LOCAL_MACHINE", "HKLM"};
// Known only so that a valid but unsupported root gets a different error from a misspelt one.
constexpr std::array<std::string_view, 9> kOtherRoots = {"HKEY_CURRENT_USER",
                                                         "HKEY_CLASSES_ROOT",
                                                         "HKEY_USERS",
                                                         "HKEY_CURRENT_CONFIG",
                                                         "HKEY_PERFORMANCE_DATA",
                                                         "HKCU",
                                                         "HKCR",
                                                         "HKU",
                                                         "HKCC"};
// Counts the backslash that ends a broken line.
constexpr size_t kLineWidth = 80;
constexpr size_t kErrorTextLimit = 200;  // bytes of a bad line kept in its error

std::string_view TrimLeft(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view Trim(std::string_view text) {
  text = TrimLeft(text);
  size_t end = text.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && NamesEqual(text.substr(0, prefix.size()), prefix);
}

template <size_t N>
bool IsOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view each : names) {
    if (NamesEqual(name, each)) return true;
  }
  return false;
}

// Types whose hex bytes are UTF-16LE in a version 5.00 file but are held as UTF-8 in a Value.
// ParseHexBytes and AppendHex must agree on this set.
bool IsTextType(uint32_t type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// A number of 1 to maxDigits hex digits, the whole of text.
std::optional<uint32_t> ParseHexNumber(std::string_view text, size_t maxDigits) {
  // With at most 8 digits, as the callers pass, the shifts below cannot push bits out of the
  // 32-bit number. "1f" gives 1 * 16 + 15 = 31.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  uint32_t number = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    number = number << 4 | static_cast<uint32_t>(digit);
  }
  return number;
}

// The lines are views into text, which must outlive them. Both LF and CR LF end a line, and a
// final line end adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Reads a quoted text starting at text[pos] == '"', with \\ and \" escapes; any
// other backslash stands for itself. pos ends after the closing quote.
bool ReadQuoted(std::string_view text, size_t& pos, std::string& out) {
  // When no closing quote is found, pos is unchanged but out already holds what was read.
  for (size_t i = pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"'))
      c = text[++i];
    out += c;
  }
  return false;
}

// The inverse of ReadQuoted: C:\a is written as "C:\\a". Line breaks are not escaped, so the text
// must have none where the result has to stay on one line.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// Turns lines into a list of changes plus a list of errors, then builds the hive from the changes.
// A bad line costs only itself, or its section if it is a key line; parsing goes on after it. The
// parser holds views into the text given to it and hands its result away, so keep the text alive
// and call Run once.
class Parser {
 public:
  explicit Parser(std::string_view text) : lines_(SplitLines(text)) {}

  ParseResult Run() {
    bool bHeaderSeen = false;
    // The index is a member because ParseValueLine moves it on over continuation lines, and Error
    // reads it for the line number.
    for (index_ = 0; index_ < lines_.size(); ++index_) {
      std::string_view line = Trim(lines_[index_]);
      if (line.empty() || line.front() == ';') continue;
      if (!bHeaderSeen) {
        bHeaderSeen = true;
        if (line == kHeader) continue;
        if (line == kHeader4) {
          bUtf16Text_ = false;
          continue;
        }
        // The line is not skipped: without a header it may already be a key or a value, so it
        // falls through to be parsed. The error comes once, as bHeaderSeen is already set.
        result_.bExportFile = false;
        Error("missing header \"" + std::string(kHeader) + "\"");
      }
      if (line.front() == '[') {
        ParseSection(line);
      } else if (line.front() == '"' || line.front() == '@') {
        ParseValueLine(line);
      } else {
        Error("expected [KEY], \"Name\"=data or @=data");
      }
    }
    // Changes are applied in file order, so a key deleted and then created again further down
    // exists in the hive.
    HiveEditor hive;
    hive.Apply(result_.changes);
    result_.hive = hive.Take();
    return std::move(result_);
  }

 private:
  // Decides what happens to a value line. Below a kSkipped key a well-formed value is dropped
  // without a message, since the key line has already been reported.
  enum class Section { kNone, kRoot, kKey, kDeleted, kSkipped };

  void Error(std::string message) { Error(index_, std::move(message)); }
  // Lines are counted from 0 here but from 1 in the message; the quoted line is cut to keep errors
  // short.
  void Error(size_t index, std::string message) {
    result_.errors.push_back({static_cast<int>(index + 1), std::move(message),
                              std::string(lines_[index].substr(0, kErrorTextLimit))});
  }

  void ParseSection(std::string_view line) {
    // Set first, so that each error return below leaves the section skipped and its values cannot
    // land in the previous key.
    section_ = Section::kSkipped;
    if (line.back() != ']') return Error("missing ] after the key name");
    // The line starts with [ and ends with ], so it has at least two characters and the length
    // cannot wrap. "[-HKLM\A]" leaves "-HKLM\A".
    std::string_view inner = line.substr(1, line.size() - 2);
    const bool bDelete = !inner.empty() && inner.front() == '-';
    if (bDelete) inner.remove_prefix(1);
    // Without a backslash find returns npos, and the whole text is taken as the root.
    std::string_view root = inner.substr(0, inner.find('\\'));
    if (!IsOneOf(root, kLocalMachine)) {
      if (IsOneOf(root, kOtherRoots)) {
        return Error("only HKEY_LOCAL_MACHINE is kept, not " + std::string(root));
      }
      return Error("unknown root key \"" + std::string(root) + "\"");
    }
    std::string path = NormalizeKeyPath(inner.substr(root.size()));
    if (path.empty()) {
      if (bDelete) return Error("HKEY_LOCAL_MACHINE itself cannot be deleted");
      section_ = Section::kRoot;
      return;
    }
    // Copied before path is moved into the change below; later values need it.
    key_ = path;
    section_ = bDelete ? Section::kDeleted : Section::kKey;
    result_.changes.push_back(
        {bDelete ? Change::Kind::kDeleteKey : Change::Kind::kCreateKey, std::move(path), {}});
  }

  void ParseValueLine(std::string_view line) {
    // Continuation lines move index_ on, while errors should point at the line with the value's
    // name.
    const size_t firstLine = index_;
    Value value;
    size_t pos = 1;  // after "@"
    if (line.front() == '"') {
      pos = 0;
      if (!ReadQuoted(line, pos, value.name)) return Error("missing \" after the value name");
    }
    std::string_view rest = TrimLeft(line.substr(pos));
    if (rest.empty() || rest.front() != '=') return Error("missing = after the value name");
    std::string data(Trim(rest.substr(1)));
    // hex data may go on over lines that end in a backslash.
    if (StartsWithNoCase(data, "hex")) {
      // Joined before any check of the section, so that continuation lines of a dropped value are
      // not parsed as lines of their own. "hex:01,\" followed by "  02" becomes "hex:01,02". A
      // backslash on the file's last line stays and fails as a bad hex byte.
      while (!data.empty() && data.back() == '\\' && index_ + 1 < lines_.size()) {
        data.pop_back();
        data += Trim(lines_[++index_]);
      }
    }
    bool bDelete = false;
    // Data is parsed first, so malformed data is reported in any section, and such a line gets one
    // error, not two.
    if (std::string error = ParseData(data, value, bDelete); !error.empty()) {
      Error(firstLine, std::move(error));
    } else if (section_ == Section::kKey) {
      result_.changes.push_back(
          {bDelete ? Change::Kind::kDeleteValue : Change::Kind::kSetValue, key_, std::move(value)});
    } else if (section_ == Section::kRoot) {
      Error(firstLine, "values directly below HKEY_LOCAL_MACHINE are not kept");
    } else if (section_ == Section::kDeleted) {
      Error(firstLine, "value below a key that is being deleted");
    } else if (section_ == Section::kNone) {
      Error(firstLine, "value before the first [KEY]");
    }
  }

  // The error text, empty on success.
  std::string ParseData(std::string_view data, Value& value, bool& bDelete) const {
    if (data == "-") {
      bDelete = true;
      return {};
    }
    if (!data.empty() && data.front() == '"') {
      std::string text;
      size_t pos = 0;
      if (!ReadQuoted(data, pos, text)) return "missing \" at the end of the text";
      if (pos != data.size()) return "unexpected text after the closing \"";
      value = Value::Text(std::move(value.name), text);
      return {};
    }
    if (StartsWithNoCase(data, "dword:")) {
      auto number = ParseHexNumber(data.substr(6), 8);
      if (!number) return "dword: needs 1 to 8 hex digits";
      value = Value::Dword(std::move(value.name), *number);
      return {};
    }
    if (StartsWithNoCase(data, "hex:")) {
      value.type = REG_BINARY;
      data.remove_prefix(4);
    } else if (StartsWithNoCase(data, "hex(")) {
      // In "hex(7):" close is 5, so the type is the one character from 4, and 7 characters are
      // removed. The prefix fills positions 0 to 3, so close is never below 4. The type is read as
      // hex: hex(10) means 16.
      size_t close = data.find("):");
      auto type = close == std::string_view::npos ? std::nullopt
                                                  : ParseHexNumber(data.substr(4, close - 4), 8);
      if (!type) return "hex(N): needs a hex type number N";
      value.type = *type;
      data.remove_prefix(close + 2);
    } else {
      return "unknown data; expected \"text\", dword:, hex: or hex(N):";
    }
    return ParseHexBytes(data, value);
  }

  std::string ParseHexBytes(std::string_view list, Value& value) const {
    std::string bytes;
    size_t start = 0;
    while (start < list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string_view::npos) comma = list.size();
      std::string_view token = Trim(list.substr(start, comma - start));
      // An empty item is accepted only at the end, so a trailing comma does no harm, while
      // "01,,02" is an error. An empty list gives a value with no bytes.
      const bool bLast = comma + 1 >= list.size();
      if (!(token.empty() && bLast)) {
        auto byte = ParseHexNumber(token, 2);
        if (!byte) return "bad hex byte \"" + std::string(token) + "\"";
        bytes += static_cast<char>(*byte);
      }
      start = comma + 1;
    }
    // An odd number of bytes cannot be UTF-16 and is kept as it stands, as are the 8-bit texts of
    // a REGEDIT4 file. Otherwise 41,00,00,00 becomes "A" and its NUL.
    if (bUtf16Text_ && IsTextType(value.type) && bytes.size() % 2 == 0) {
      bytes = Utf16LeToUtf8(bytes);
    }
    value.data.assign(bytes.begin(), bytes.end());
    return {};
  }

  std::vector<std::string_view> lines_;
  size_t index_ = 0;
  bool bUtf16Text_ = true;
  Section section_ = Section::kNone;
  std::string key_;
  ParseResult result_;
};

// Whether the quoted form can carry the value. That form shows neither a missing end NUL nor an
// inner one, and a line break would split the line when read back; such values are written as hex.
bool IsPlainText(const Value& value) {
  if (value.type != REG_SZ || value.data.empty() || value.data.back() != 0) return false;
  for (size_t i = 0; i + 1 < value.data.size(); ++i) {
    uint8_t c = value.data[i];
    if (c == 0 || c == '\r' || c == '\n') return false;
  }
  return true;
}

// hex: or hex(N): with comma-separated bytes, broken before the line width as
// regedit does.
void AppendHex(std::string& out, size_t column, const Value& value) {
  // The longest prefix, "hex(ffffffff):", takes 14 characters and the NUL.
  char prefix[24];
  if (value.type == REG_BINARY) {
    std::snprintf(prefix, sizeof prefix, "hex:");
  } else {
    std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
  }
  out += prefix;
  column += std::string_view(prefix).size();
  std::string bytes(value.data.begin(), value.data.end());
  // Must come before the loop, which needs the final byte count to leave out the last comma.
  if (IsTextType(value.type)) bytes = Utf8ToUtf16Le(bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    char piece[4];
    std::snprintf(piece, sizeof piece, i + 1 < bytes.size() ? "%02x," : "%02x",
                  static_cast<uint8_t>(bytes[i]));
    size_t width = std::string_view(piece).size();
    // The extra 1 reserves room for the backslash. A three-character piece at column 76 still fits
    // (76 + 3 + 1 = 80); at 77 it moves to the next line, whose two-space indent the parser trims.
    if (column + width + 1 > kLineWidth) {
      out += "\\\n  ";
      column = 2;
    }
    out += piece;
    column += width;
  }
}

}  // namespace

ParseResult ParseRegFile(std::string_view bytes) {
  std::string text;
  // A byte order mark selects the encoding. Without one the bytes are taken as they are, and a
  // UTF-8 mark is removed because it would keep the first line from matching the header.
  if (bytes.starts_with("\xFF\xFE")) {
    text = Utf16LeToUtf8(bytes.substr(2));
  } else {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    text = bytes;
  }
  // The parser's views point into text, which lives until Run has returned.
  return Parser(text).Run();
}

// Writes keys and values in the order the hive holds them, each value in the shortest form that
// fits: quoted text, dword: or hex. The output has LF line ends and no byte order mark, which
// ParseRegFile accepts.
std::string FormatRegFile(const Hive& hive) {
  std::string out = std::string(kHeader) + "\n\n";
  for (const Key& key : hive.keys) {
    out += "[HKEY_LOCAL_MACHINE\\" + key.path + "]\n";
    for (const Value& value : key.values) {
      const size_t lineStart = out.size();
      // An empty name is the key's default value; the parser likewise leaves the name empty for @.
      out += value.name.empty() ? "@" : Quote(value.name);
      out += '=';
      if (IsPlainText(value)) {
        // A REG_DWORD whose data is not exactly 4 bytes goes on to the hex form, which keeps its
        // real length.
        out += Quote(value.AsText());
      } else if (value.type == REG_DWORD && value.data.size() == 4) {
        char number[16];
        std::snprintf(number, sizeof number, "dword:%08x", value.AsDword());
        out += number;
      } else {
        // The name and = already take up part of the line, so their length is the starting column.
        AppendHex(out, out.size() - lineStart, value);
      }
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

}  // namespace platform::registry
