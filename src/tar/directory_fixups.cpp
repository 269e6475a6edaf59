// directory_fixups.cpp: the list of directory fix-ups, its marks and its order at the end.
#include "tar/directory_fixups.h"

#include <algorithm>
#include <cstring>

// Room for `count` records (doubling, from 16); false when the heap refuses.
static bool grow(Memory& memory, DirectoryFixup*& records, size_t count, size_t& capacity) {
    if (count <= capacity) return true;
    size_t grown_capacity = capacity ? capacity : 16;
    while (grown_capacity < count) grown_capacity *= 2;
    auto* grown = static_cast<DirectoryFixup*>(
        reallocate(memory, records, grown_capacity * sizeof(DirectoryFixup)));
    if (!grown) return false;
    records = grown;
    capacity = grown_capacity;
    return true;
}

bool DirectoryFixups::room(size_t count) {
    return grow(memory_, records_, count, capacity_);
}

static char* copy_of(Memory& memory, const char* path, size_t end) {
    char* copy = static_cast<char*>(allocate(memory, end + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, path, end);
    copy[end] = '\0';
    return copy;
}

bool DirectoryFixups::record(const char* path, size_t end, const DirectoryFixup& fixup) {
    bool sets = fixup.set_mode || fixup.set_time;
    if (deferring_) {
        if (!sets) return true;
        if (at_end_ > 0) {
            DirectoryFixup& last = records_[at_end_ - 1];
            if (std::strlen(last.path) == end && std::memcmp(last.path, path, end) == 0) {
                char* kept = last.path;
                last = fixup;
                last.when = FIXUP_AT_END;
                last.path = kept;
                return true;
            }
        }
        if (!room(count_ + 1)) return false;
        char* copy = copy_of(memory_, path, end);
        if (!copy) return false;
        records_[count_] = fixup;
        records_[count_].when = FIXUP_AT_END;
        records_[count_].path = copy;
        at_end_ = ++count_;
        return true;
    }
    if (count_ > at_end_ && records_[count_ - 1].end == end) --count_;
    if (!sets) return true;
    if (!room(count_ + 1)) return false;
    records_[count_] = fixup;
    records_[count_].when = FIXUP_ON_LEAVING;
    records_[count_].end = end;
    records_[count_].path = nullptr;
    ++count_;
    return true;
}

bool DirectoryFixups::defer_all(const char* path) {
    deferring_ = true;
    bool kept = true;
    size_t moved = at_end_;
    for (size_t i = at_end_; i < count_; ++i) {
        char* copy = copy_of(memory_, path, records_[i].end);
        if (!copy) {
            kept = false;
            continue;
        }
        records_[moved] = records_[i];
        records_[moved].when = FIXUP_AT_END;
        records_[moved].path = copy;
        ++moved;
    }
    count_ = at_end_ = moved;
    return kept;
}

bool DirectoryFixups::take_left(size_t common, DirectoryFixup* out) {
    if (count_ == at_end_ || records_[count_ - 1].end <= common) return false;
    *out = records_[--count_];
    return true;
}

bool DirectoryFixups::leaving_at(size_t end) const {
    return count_ > at_end_ && records_[count_ - 1].end == end;
}

static size_t depth_of(const char* path) {
    size_t depth = 0;
    for (; *path; ++path) depth += *path == '/';
    return depth;
}

bool DirectoryFixups::take_at_end(DirectoryFixup* out) {
    if (count_ > at_end_) {
        *out = records_[--count_];
        return true;
    }
    if (count_ == 0) return false;
    if (!sorted_) {
        // The first time: the at-end records put in the order they are applied in, from the
        // end of the list, so that each is taken from the top as the on-leaving ones are: a
        // directory before its parent, whose bits could keep it from being reached.
        std::stable_sort(records_, records_ + count_,
                         [](const DirectoryFixup& a, const DirectoryFixup& b) {
                             return depth_of(a.path) < depth_of(b.path);
                         });
        sorted_ = true; // nothing is recorded once the end has begun
    }
    *out = records_[--count_];
    at_end_ = count_;
    return true;
}

void DirectoryFixups::clear() {
    for (size_t i = 0; i < at_end_; ++i) release(memory_, records_[i].path);
    release(memory_, records_);
    records_ = nullptr;
    count_ = capacity_ = at_end_ = 0;
    deferring_ = sorted_ = false;
}

bool DirectoryFixups::mark(FixupMark& mark) const {
    size_t leaving = count_ - at_end_;
    if (!grow(memory_, mark.leaving, leaving, mark.leaving_capacity)) return false;
    if (leaving) std::memcpy(mark.leaving, records_ + at_end_, leaving * sizeof(DirectoryFixup));
    mark.leaving_count = leaving;
    mark.at_end_count = at_end_;
    if (at_end_) mark.at_end_last = records_[at_end_ - 1];
    mark.deferring = deferring_;
    return true;
}

void DirectoryFixups::restore(const FixupMark& mark) {
    // At-end records recorded since the mark (on leaving, the mark's own records only ever
    // leave the list; at the end, new ones come after the mark's).
    for (size_t i = mark.at_end_count; i < at_end_; ++i) release(memory_, records_[i].path);
    at_end_ = mark.at_end_count;
    if (at_end_) {
        char* kept = records_[at_end_ - 1].path;
        records_[at_end_ - 1] = mark.at_end_last;
        records_[at_end_ - 1].path = kept;
    }
    // The mark's copies came from a list of at least this size.
    count_ = at_end_ + mark.leaving_count;
    if (mark.leaving_count)
        std::memcpy(records_ + at_end_, mark.leaving, mark.leaving_count * sizeof(DirectoryFixup));
    deferring_ = mark.deferring;
}

void DirectoryFixups::release_mark(FixupMark& mark) {
    release(memory_, mark.leaving);
    mark = FixupMark{};
}
