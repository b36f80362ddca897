// SPDX-License-Identifier: LGPL-2.1-or-later
#include "locale-archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "fd-util.h"

namespace {

// The C library's archive layout: 32-bit words in host order, offsets from the start of the file.
constexpr uint32_t ARCHIVE_MAGIC = 0xde020109;

// Filled by one raw read of the first 56 bytes of the file, so the order and width of the 14 words
// must stay as they are, including those the code never looks at.
struct ArchiveHeader {
    uint32_t magic;
    uint32_t serial;
    uint32_t namehash_offset;
    uint32_t namehash_used;
    uint32_t namehash_size;
    uint32_t string_offset;
    uint32_t string_used;
    uint32_t string_size;
    uint32_t locrectab_offset;
    uint32_t locrectab_used;
    uint32_t locrectab_size;
    uint32_t sumhash_offset;
    uint32_t sumhash_used;
    uint32_t sumhash_size;
};

// Also read raw, as an array: 12 bytes an entry, with no padding.
struct ArchiveNameEntry {
    uint32_t hashval;
    uint32_t name_offset;    // 0: slot never used
    uint32_t locrec_offset;  // 0: locale removed
};

// pread() may return fewer bytes than asked, so this loops until size bytes are in; a size of 0
// succeeds without reading.
int pread_exact(int fd, void* buf, size_t size, uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return -EBADMSG;  // shorter than its header says
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

}  // namespace

// Only the name table and the strings are read, never the locale data: a few kilobytes even for
// an archive of every locale.
int locale_archive_read_names(const std::string& path, std::vector<std::string>& names) {
    // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO, which the S_ISREG
    // check then refuses.
    UniqueFd fd{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd)
        return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) < 0)
        return -errno;
    if (!S_ISREG(st.st_mode))
        return -EBADMSG;
    auto size = static_cast<uint64_t>(st.st_size);

    ArchiveHeader head;
    if (size < sizeof(head))
        return -EBADMSG;
    int r = pread_exact(fd.get(), &head, sizeof(head), 0);
    if (r < 0)
        return r;
    if (head.magic != ARCHIVE_MAGIC)
        return -EBADMSG;
    // Computed in 64 bits: 0x20000000 entries of 12 bytes make 0x180000000, which 32 bits would
    // cut to 0x80000000. Checking both ranges against the file size also bounds the two
    // allocations below.
    uint64_t table_size = uint64_t{head.namehash_size} * sizeof(ArchiveNameEntry);
    if (head.namehash_offset + table_size > size || uint64_t{head.string_offset} + head.string_used > size)
        return -EBADMSG;

    std::vector<ArchiveNameEntry> table(head.namehash_size);
    r = pread_exact(fd.get(), table.data(), table_size, head.namehash_offset);
    if (r < 0)
        return r;
    std::string strings(head.string_used, '\0');
    r = pread_exact(fd.get(), strings.data(), strings.size(), head.string_offset);
    if (r < 0)
        return r;

    // Errors before this point leave names untouched; a bad entry in the loop returns with names
    // partly filled.
    names.clear();
    for (const ArchiveNameEntry& e : table) {
        if (e.name_offset == 0 || e.locrec_offset == 0)
            continue;
        // Offsets count from the start of the file, strings from string_offset: 1010 with
        // string_offset 1000 gives 10. A smaller name_offset wraps around, hence the comparison
        // below.
        uint64_t start = uint64_t{e.name_offset} - head.string_offset;
        if (e.name_offset < head.string_offset || start >= strings.size())
            return -EBADMSG;
        // The terminator must lie within the string_used bytes read.
        size_t end = strings.find('\0', start);
        if (end == std::string::npos)
            return -EBADMSG;
        names.push_back(strings.substr(start, end - start));
    }
    return 0;
}
