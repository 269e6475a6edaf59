// program_fuzz.cpp: the whole program (vorlix_main) on one input file, gzip, zstd, xz,
// bzip2 or tar or anything, run in a fresh directory deep inside the scratch directory.
//
// Checks: nothing is created or changed outside the run directory (the levels above it
// stay as they were, the input file included), though the archive may make symbolic links
// pointing anywhere and hard links to what is inside; no device node or other special file
// but a FIFO appears; the exit
// status is 0 exactly when nothing was printed, and one of 0, 1, 2 and -1; every line is a
// message or the name after a message that takes one; no block stays allocated. An input
// taken as a plain tar archive gives the same outcome gzip-compressed. Every input gives
// the same outcome on one thread and on several (decoder, tar walker and writers). A plain
// input that a simple walk of its headers finds damaged or cut never ends with status 0.
#include "fuzz_support.h"
#include "support/thread_settings.h"

#include "common/input.h"
#include "common/report.h"
#include "driver/driver.h"
#include "tar/tar_consumer.h"
#include "tar/tar_format.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// The run directory sits four levels below the scratch directory, so that a name that
// climbed out of it would land in a level that is checked.
const char RUN_PATH[] = "l1/l2/l3/run";

struct MainCall {
    char** argv;
    int status;
    unsigned reported;
};

void main_body(void* context) {
    MainCall& call = *static_cast<MainCall*>(context);
    call.status = vorlix_main_with(2, call.argv, tracking_memory(), &call.reported);
}

bool inside_run_directory(const std::string& path) {
    const std::string run = RUN_PATH;
    return path == "l1" || path == "l1/l2" || path == "l1/l2/l3" || path == run ||
           path.compare(0, run.size() + 1, run + "/") == 0;
}

struct ProgramOutcome {
    int status;
    std::string output;
    Tree tree; // of the run directory
};

// Runs the program once and judges the outcome. The warm-up run keeps what it allocated.
ProgramOutcome run_program(const uint8_t* data, size_t size, bool warm_up) {
    const std::string& root = fuzz_scratch();
    const std::string jail = root + "/jail";
    const std::string run = jail + "/" + RUN_PATH;
    const std::string input = jail + "/input";
    make_directories(run);
    write_whole_file(input, data, size);
    if (chdir(run.c_str()) != 0) finding("chdir " + run);

    start_capture();
    char program[] = "vorlix";
    std::vector<char> path(input.begin(), input.end());
    path.push_back('\0');
    char* argv[] = {program, path.data(), nullptr};
    MainCall call{argv, 0, 0};
    main_body(&call);
    std::string output = end_capture();
    size_t stranded = warm_up ? 0 : release_stranded_blocks();
    if (chdir(root.c_str()) != 0) finding("chdir back");
    if (stranded) finding("blocks left allocated after a run: " + std::to_string(stranded));

    Tree tree = snapshot(jail);
    const size_t run_length = sizeof RUN_PATH - 1;
    std::vector<std::string> lines = split_lines(output);

    if (call.status != STATUS_OK && call.status != STATUS_USAGE && call.status != STATUS_FATAL &&
        call.status != STATUS_REFUSED)
        finding("exit status " + std::to_string(call.status));
    if ((call.status == STATUS_OK) != lines.empty())
        finding("exit status " + std::to_string(call.status) + " with " +
                std::to_string(lines.size()) + " lines printed:\n" + output);
    unsigned messages = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!is_known_message(lines[i])) finding("unknown line: " + lines[i]);
        ++messages;
        if (message_takes_name(lines[i])) ++i;
    }
    if (messages != call.reported)
        finding(std::to_string(messages) + " message lines, " + std::to_string(call.reported) +
                " reported");
    for (const auto& [path, what] : tree) {
        if (path == "input") {
            if (what != "f:" + std::string(reinterpret_cast<const char*>(data), size))
                finding("the input file was changed");
            continue;
        }
        if (!inside_run_directory(path)) finding("created outside the run directory: " + path);
        if (what[0] == '?') finding("not a file, directory, link or FIFO: " + path);
        if (what != "d" && path.compare(0, run_length + 1, std::string(RUN_PATH) + "/") != 0)
            finding("a level above the run directory was replaced: " + path);
    }
    ProgramOutcome outcome{call.status, output, snapshot(run)};
    empty_directory(jail);
    return outcome;
}

// An input run on the single-threaded path (VORLIX_THREADS=1) and again with several
// threads (a decoder, a tar walker and writers): the same status, output and tree.
ProgramOutcome run_both_ways(const uint8_t* data, size_t size) {
    using namespace thread_settings;
    setenv("VORLIX_THREADS", SINGLE, 1);
    ProgramOutcome single = run_program(data, size, false);
    setenv("VORLIX_THREADS", MANY, 1);
    ProgramOutcome threaded = run_program(data, size, false);
    setenv("VORLIX_THREADS", SINGLE, 1);
    const std::string setting = std::string("with VORLIX_THREADS=") + MANY;
    if (threaded.status != single.status || threaded.output != single.output)
        finding(setting + ", status " + std::to_string(threaded.status) + " and output\n" +
                threaded.output + "instead of status " + std::to_string(single.status) +
                " and output\n" + single.output);
    if (threaded.tree != single.tree) finding(setting + ", another tree");
    return single;
}

std::string gzip_of(const uint8_t* data, size_t size) {
    z_stream s{};
    if (deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        finding("deflateInit2");
    std::string out(deflateBound(&s, size) + 64, '\0');
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) finding("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// What a plain archive is, as far as a walk of its headers can tell without following
// extended headers: damaged when a block where a header must stand is neither a header
// nor all zero, cut when the input ends inside an entry's padded data. The walk stops at
// the first zero block (what follows lies outside the archive) and gives up on what it
// does not follow: extended and sparse headers, base-256 sizes, headers with an empty name
// field, a partial block at the end.
enum class Walk { SOUND, DAMAGED, CUT, UNKNOWN };

Walk walk_plain_tar(const uint8_t* data, size_t size) {
    size_t at = 0;
    for (;;) {
        if (at == size) return Walk::SOUND; // ends where an entry ends: no end blocks
        if (size - at < TAR_BLOCK_SIZE) return Walk::UNKNOWN;
        const uint8_t* block = data + at;
        bool zero = true;
        for (size_t i = 0; i < TAR_BLOCK_SIZE && zero; ++i) zero = block[i] == 0;
        if (zero) return Walk::SOUND;
        if (!header_valid(block)) return Walk::DAMAGED;
        const uint8_t* name = tar_field(block, TAR_NAME);
        const uint8_t* size_field = tar_field(block, TAR_SIZE);
        if (name[0] == 0 || (size_field[0] & 0x80)) return Walk::UNKNOWN;
        size_t name_length =
            strnlen(reinterpret_cast<const char*>(name), TAR_FIELDS[TAR_NAME].length);
        uint64_t data_size = parse_octal(size_field, TAR_FIELDS[TAR_SIZE].length);
        switch (*tar_field(block, TAR_TYPEFLAG)) {
        case '0':
        case '\0':
        case '7':
            if (name[name_length - 1] == '/') data_size = 0; // a directory, as old writers mark it
            break;
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
            data_size = 0; // links, devices, directories and FIFOs carry no data
            break;
        default:
            return Walk::UNKNOWN;
        }
        at += TAR_BLOCK_SIZE;
        uint64_t padded = (data_size + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE;
        if (padded > size - at) return Walk::CUT;
        at += static_cast<size_t>(padded);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    setenv("VORLIX_THREADS", thread_settings::SINGLE, 1); // run_both_ways sets more to compare
    // A first run of a small archive through the gzip path takes the buffers the process
    // keeps (the staging buffer); they are not counted as left over by later runs.
    static const uint8_t empty_gzip[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3,
                                         3,    0,    0, 0, 0, 0, 0, 0, 0, 0};
    run_program(empty_gzip, sizeof empty_gzip, true);
    mark_persistent_blocks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Compressed input (gzip, zstd, xz, bzip2) is judged by its outcome alone.
    bool compressed_input =
        input_kind_of(data, size) != INPUT_TAR && input_kind_of(data, size) != INPUT_NEITHER;
    ProgramOutcome plain = run_both_ways(data, size);
    if (!compressed_input && plain.status == STATUS_OK) {
        Walk walk = walk_plain_tar(data, size);
        if (walk == Walk::DAMAGED) finding("status 0 for an archive with a damaged header");
        if (walk == Walk::CUT) finding("status 0 for an archive cut inside an entry");
    }
    // An input taken as a plain tar archive (of at least one whole header) gives the same
    // files, messages and status when it comes gzip-compressed: the gzip path delivers
    // it in other chunks, through the decoder (on one thread and on several).
    if (compressed_input || size < 512 || plain.status == STATUS_USAGE) return 0;
    std::string compressed = gzip_of(data, size);
    ProgramOutcome packed =
        run_both_ways(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size());
    if (packed.status != plain.status || packed.output != plain.output)
        finding("gzip-compressed, status " + std::to_string(packed.status) + " and output\n" +
                packed.output + "instead of status " + std::to_string(plain.status) +
                " and output\n" + plain.output);
    if (packed.tree != plain.tree) finding("gzip-compressed, another tree");
    return 0;
}
