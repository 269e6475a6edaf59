// tar_builder.cpp: tar header and archive builders, and the in-process consumer run.
#include "support/tar_builder.h"

#include "common/report.h"
#include "tar/entry_output.h"
#include "tar/tar_consumer.h"

#include <gtest/gtest.h>

#include <climits>
#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes dir the current directory for the lifetime of the object.
class ScopedCwd {
  public:
    // The working directory belongs to the whole process, so code running meanwhile resolves its
    // relative paths in dir too.
    explicit ScopedCwd(const std::string& dir) {
        char buffer[PATH_MAX];
        if (!getcwd(buffer, sizeof buffer)) throw std::runtime_error("getcwd failed");
        saved_ = buffer;
        if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed: " + dir);
    }
    ~ScopedCwd() {
        // A destructor must not throw, and carrying on in the wrong directory would mislead later
        // tests, so the process stops.
        if (chdir(saved_.c_str()) != 0) std::abort();
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::string saved_;
};

// A final newline makes no extra empty line, while empty lines in between are kept.
std::vector<std::string> split_lines(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

// Starts from a zeroed block and fills in a plain ustar header that the setters can then change.
// The numbers have one digit fewer than their ustar fields, so the zero fill ends them.
TarHeader::TarHeader(std::string_view name, uint64_t size_value, char type)
    : bytes_(TAR_BLOCK_BYTES, '\0') {
    field(tar_fields::name, name);
    field(tar_fields::mode, octal(0644, 7));
    field(tar_fields::uid, octal(0, 7));
    field(tar_fields::gid, octal(0, 7));
    size(size_value);
    field(tar_fields::mtime, octal(0, 11));
    typeflag(type);
    magic_posix();
}

// Bytes beyond the field's width are dropped. The field is cleared first, so a shorter value
// leaves no tail of the old one.
TarHeader& TarHeader::field(HeaderField f, std::string_view bytes) {
    size_t n = bytes.size() < f.width ? bytes.size() : f.width;
    bytes_.replace(f.offset, f.width, std::string(f.width, '\0'));
    bytes_.replace(f.offset, n, bytes.substr(0, n));
    return *this;
}

// Writes across field borders. The bounds check keeps the block at its fixed length. Bytes put
// into the checksum field survive block() only with CHECKSUM_AS_SET.
TarHeader& TarHeader::raw(size_t offset, std::string_view bytes) {
    if (offset + bytes.size() > TAR_BLOCK_BYTES) throw std::logic_error("raw write past the block");
    bytes_.replace(offset, bytes.size(), bytes);
    return *this;
}

// Eleven octal digits reach 8589934591 (8 GiB less one); a larger value makes octal throw, and
// size_base256 is the way to write it.
TarHeader& TarHeader::size(uint64_t value) {
    return field(tar_fields::size, octal(value, 11));
}

// The top bit of the first byte marks a binary number, and the value fills the field from its end,
// most significant byte first: 300 ends in the bytes 01 2C. The loop stops before index 0 to keep
// the mark.
TarHeader& TarHeader::size_base256(uint64_t value) {
    std::string f(tar_fields::size.width, '\0');
    f[0] = static_cast<char>(0x80);
    for (size_t i = f.size() - 1; i > 0 && value; --i, value >>= 8)
        f[i] = static_cast<char>(value & 0xFF);
    return field(tar_fields::size, f);
}

// Filling with 0xFF extends the sign over the bytes above the low eight, which take the two's
// complement value: -2 is all FF with a last byte of FE. The value must be negative for that fill
// to be right.
TarHeader& TarHeader::size_base256_negative(int64_t value) {
    std::string f(tar_fields::size.width, static_cast<char>(0xFF));
    uint64_t bits = static_cast<uint64_t>(value);
    for (size_t i = f.size() - 1; i >= f.size() - 8; --i, bits >>= 8)
        f[i] = static_cast<char>(bits & 0xFF);
    return field(tar_fields::size, f);
}

TarHeader& TarHeader::magic_posix() {
    // The explicit length takes in the zero after "ustar", which a plain literal would lose.
    field(tar_fields::magic, std::string_view("ustar\0", 6));
    return field(tar_fields::version, "00");
}

TarHeader& TarHeader::magic_gnu() {
    field(tar_fields::magic, "ustar ");
    return field(tar_fields::version, std::string_view(" \0", 2));
}

// Clears from the magic to the end of the block, so the owner names and the prefix go as well, as
// in headers older than ustar. Fields before the magic stay.
TarHeader& TarHeader::magic_none() {
    bytes_.replace(tar_fields::magic.offset, TAR_BLOCK_BYTES - tar_fields::magic.offset,
                   std::string(TAR_BLOCK_BYTES - tar_fields::magic.offset, '\0'));
    return *this;
}

// Works on a copy and computes the checksum last, so setters may be called in any order and
// between calls. A block of zeros sums to 256 and gets the digits 000400, then a zero and a space.
std::string TarHeader::block() const {
    std::string out = bytes_;
    if (form_ == CHECKSUM_AS_SET) return out;
    const HeaderField c = tar_fields::chksum;
    int64_t sum = checksum_of(out, form_ == CHECKSUM_SIGNED);
    // One too many is enough to make the sum wrong while the field remains well-formed octal.
    if (form_ == CHECKSUM_BAD) ++sum;
    if (sum < 0) throw std::logic_error("negative signed checksum cannot be written in octal");
    std::string digits = octal(static_cast<uint64_t>(sum), 6);
    digits += '\0';
    digits += ' ';
    out.replace(c.offset, c.width, digits);
    return out;
}

// The checksum field counts as spaces whatever it holds, so the sum can be taken before or after
// it is written. The signed form differs once a byte is 0x80 or above: 0xFF adds -1 instead of
// 255.
int64_t checksum_of(const std::string& block, bool signed_bytes) {
    const HeaderField c = tar_fields::chksum;
    int64_t sum = 0;
    for (size_t i = 0; i < TAR_BLOCK_BYTES; ++i) {
        if (i >= c.offset && i < c.offset + c.width)
            sum += ' ';
        else if (signed_bytes)
            sum += static_cast<signed char>(block[i]);
        else
            sum += static_cast<unsigned char>(block[i]);
    }
    return sum;
}

// Fills digits from the right, three bits each: 0644 in width 7 is "0000644". Bits left over when
// the width runs out throw, so 8 in width 1 is refused.
std::string octal(uint64_t value, size_t width) {
    std::string digits(width, '0');
    for (size_t i = width; i > 0 && value; --i, value >>= 3)
        digits[i - 1] = static_cast<char>('0' + (value & 7));
    if (value) throw std::logic_error("value does not fit in the octal width");
    return digits;
}

// The outer remainder turns a full block of padding into none: 512 gives 0 bytes, 513 gives 511.
std::string padding_after(size_t length) {
    return std::string((TAR_BLOCK_BYTES - length % TAR_BLOCK_BYTES) % TAR_BLOCK_BYTES, '\0');
}

std::string zero_blocks(size_t count) {
    return std::string(count * TAR_BLOCK_BYTES, '\0');
}

// The header's size is not compared with the data, so a test can state one size and supply
// another.
std::string tar_entry(const TarHeader& header, std::string_view data) {
    return header.block() + std::string(data) + padding_after(data.size());
}

std::string file_entry(std::string_view name, std::string_view data) {
    return tar_entry(TarHeader(name, data.size(), '0'), data);
}

std::string dir_entry(std::string_view name) {
    return tar_entry(TarHeader(name, 0, '5'), "");
}

// The text's terminating zero is part of the data and is counted in the size.
std::string gnu_long_header(std::string_view text, char typeflag) {
    std::string data(text);
    data += '\0';
    TarHeader header("././@LongLink", data.size(), typeflag);
    header.magic_gnu();
    return tar_entry(header, data);
}

std::string pax_record(std::string_view key, std::string_view value) {
    // LENGTH counts its own digits: find the fixed point.
    size_t body = 1 + key.size() + 1 + value.size() + 1; // " " KEY "=" VALUE "\n"
    // For path=ab the body is 9 bytes. The first guess of 10 has two digits, making 11, and 11
    // also has two digits, so the record is "11 path=ab\n".
    size_t length = body + 1;
    while (std::to_string(length).size() + body != length)
        length = std::to_string(length).size() + body;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string pax_header(std::string_view records, char typeflag, std::string_view name) {
    return tar_entry(TarHeader(name, records.size(), typeflag), records);
}

// Feeds the archive to one TarState in pieces ending at the cuts, with dir as working directory.
// Cuts are offsets in ascending order; equal ones give an empty piece. A null memory means a
// default one local to this call.
ConsumeResult consume_split(const TempDir& dir, const std::string& archive,
                            const std::vector<size_t>& cuts, Memory* memory, ResolveMethod method) {
    ConsumeResult result{};
    {
        ScopedCwd cwd(dir.path());
        Reporter reporter;
        Memory default_memory;
        if (!memory) memory = &default_memory;
        FileOutput output(reporter);
        output.set_resolve_method(method);
        TarState tar;
        // Capturing starts before the consumer does, so that its messages land in the result's
        // lines.
        testing::internal::CaptureStdout();
        tar_start(tar, &reporter, memory, &output);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(archive.data());
        size_t at = 0;
        for (size_t cut : cuts) {
            if (cut < at || cut > archive.size()) throw std::logic_error("bad cut");
            tar_consume(tar, bytes + at, static_cast<uint32_t>(cut - at));
            at = cut;
        }
        // The piece after the last cut, empty if that cut is the archive's end.
        tar_consume(tar, bytes + at, static_cast<uint32_t>(archive.size() - at));
        result.not_tar = tar_finish(tar, false);
        output.finish();
        tar_start(tar, &reporter, memory, &output);
        result.reported = reporter.reported;
        result.lines = split_lines(testing::internal::GetCapturedStdout());
    }
    // Taken after the inner scope has restored the working directory, so a relative dir path still
    // resolves.
    result.tree = snapshot(dir.path());
    return result;
}

ConsumeResult consume_chunked(const TempDir& dir, const std::string& archive, size_t chunk_size,
                              Memory* memory, ResolveMethod method) {
    std::vector<size_t> cuts;
    // With 1000 bytes in chunks of 400 the cuts are 400 and 800, leaving 200 for the last piece.
    // Chunk size 0 makes no cuts.
    if (chunk_size)
        for (size_t at = chunk_size; at < archive.size(); at += chunk_size) cuts.push_back(at);
    return consume_split(dir, archive, cuts, memory, method);
}

ConsumeResult consume_fresh(const std::string& archive) {
    TempDir dir;
    return consume_chunked(dir, archive, 0);
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += " | ";
        out += lines[i].size() > 120 ? lines[i].substr(0, 120) + "..." : lines[i];
    }
    return out + "]";
}

std::string describe_tree(const Tree& tree) {
    std::string out = "{";
    for (const auto& [path, what] : tree) {
        std::string shown = path.size() > 60 ? path.substr(0, 60) + "..." : path;
        // The length leaves out the two-character kind prefix, so a file of 1000 bytes reads
        // "(1000 bytes)".
        std::string value = what.size() > 24 ? what.substr(0, 24) + "...(" +
                                                   std::to_string(what.size() - 2) + " bytes)"
                                             : what;
        out += " " + shown + "=" + value;
    }
    return out + " }";
}

// Removes everything below path but keeps path itself. Names are collected before anything is
// deleted, as changing a directory while reading it may affect which entries readdir returns.
void empty_directory(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) throw std::runtime_error("cannot list " + path);
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        std::string full = path + "/" + name;
        struct stat info;
        if (lstat(full.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            // Without owner permissions the directory could not be listed or emptied.
            chmod(full.c_str(), 0700);
            empty_directory(full);
            if (rmdir(full.c_str()) != 0) throw std::runtime_error("cannot remove " + full);
        } else if (unlink(full.c_str()) != 0) {
            throw std::runtime_error("cannot remove " + full);
        }
    }
}

// Each message starts with "vorlix: ", while the name on a following line does not, so counting
// prefixes gives the number the reporter should have reached. The expectations are not fatal: one
// call can show several mismatches.
void check_outcome(const std::string& what, const ConsumeResult& got, const Tree& want_tree,
                   const std::vector<std::string>& want_lines) {
    unsigned messages = 0;
    for (const std::string& line : got.lines)
        if (line.rfind("vorlix: ", 0) == 0) ++messages;
    // Compared with == so that gtest does not print whole file contents.
    EXPECT_TRUE(got.lines == want_lines) << what << ": output: got " << joined_lines(got.lines)
                                         << ", want " << joined_lines(want_lines);
    EXPECT_TRUE(got.tree == want_tree) << what << ": tree: got " << describe_tree(got.tree)
                                       << ", want " << describe_tree(want_tree);
    EXPECT_EQ(got.reported, messages)
        << what << ": reported: got " << got.reported << ", want " << messages;
}

// Components are 199 characters and a slash, the last one up to 200: length 401 gives two full
// components and a single character. The result has exactly the requested length.
std::string long_path(size_t length, char fill) {
    std::string out;
    while (length - out.size() > 200) {
        out += std::string(199, fill);
        out += '/';
    }
    out += std::string(length - out.size(), fill);
    return out;
}
