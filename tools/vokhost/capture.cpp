#include "capture.h"

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vokhost::capture {

namespace {

// The records a writer gathers before they go to the file's stream, and
// the block a reader takes from it at a time.
constexpr std::size_t kWriteBlock = 64 * 1024;
constexpr std::size_t kReadBlock = 256 * 1024;
// The classic capture file: its header's size, and the magic number of one
// with microsecond time stamps.
constexpr long kFileHeaderBytes = 24;
constexpr std::uint32_t kMicrosecondMagic = 0xa1b2c3d4;

}  // namespace

std::string linkTypeName(int linkType)
{
    const char* name = pcap_datalink_val_to_name(linkType);
    const char* description = pcap_datalink_val_to_description(linkType);
    std::string text = name != nullptr ? name : "DLT " + std::to_string(linkType);
    if (description != nullptr) text += std::string(" (") + description + ")";
    return text;
}

std::unique_ptr<Reader> Reader::openFile(const std::string& path, std::string* error)
{
    // The file is opened here rather than by name in libpcap, which would
    // take "-" for the standard input.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(file);
        *error = path + ": not a regular file";
        return nullptr;
    }
    std::unique_ptr<Reader> reader(new Reader);
    reader->size_ = static_cast<std::uint64_t>(info.st_size);
    char message[PCAP_ERRBUF_SIZE] = {};
    reader->pcap_ = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, message);
    if (reader->pcap_ == nullptr) {
        std::fclose(file);
        *error = path + ": " + message;
        return nullptr;
    }
    if (!reader->start(error)) {
        *error = path + ": " + *error;
        return nullptr;
    }
    return reader;
}

std::unique_ptr<Reader> Reader::openBytes(const void* data, std::size_t size, std::string* error)
{
    if (size == 0) {
        *error = "an empty capture";
        return nullptr;
    }
    std::FILE* stream = fmemopen(const_cast<void*>(data), size, "rb");
    if (stream == nullptr) {
        *error = std::string("cannot read the bytes: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<Reader> reader(new Reader);
    reader->size_ = size;
    char message[PCAP_ERRBUF_SIZE] = {};
    reader->pcap_ = pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_MICRO, message);
    if (reader->pcap_ == nullptr) {
        std::fclose(stream);
        *error = message;
        return nullptr;
    }
    reader->memory_ = stream;
    return reader->start(error) ? std::move(reader) : nullptr;
}

bool Reader::start(std::string*)
{
    linkType_ = pcap_datalink(pcap_);
    snapshotLength_ = static_cast<std::uint32_t>(std::max(pcap_snapshot(pcap_), 0));
    // Plain when the stream stands just past a classic file header whose
    // magic number reads in this host's order as the microsecond one.
    stream_ = pcap_file(pcap_);
    const long headerEnd = stream_ != nullptr ? std::ftell(stream_) : -1;
    std::uint32_t magic = 0;
    if (headerEnd == kFileHeaderBytes && std::fseek(stream_, 0, SEEK_SET) == 0) {
        if (std::fread(&magic, sizeof magic, 1, stream_) != 1) magic = 0;
        plain_ = std::fseek(stream_, headerEnd, SEEK_SET) == 0 && magic == kMicrosecondMagic;
    }
    blockOffset_ = kFileHeaderBytes;
    return true;
}

bool Reader::fill(std::size_t bytes)
{
    if (end_ - at_ >= bytes) return true;
    // What is left moves to the front, and the block grows for a record
    // larger than it.
    if (end_ > at_) std::memmove(block_.data(), block_.data() + at_, end_ - at_);
    blockOffset_ += at_;
    end_ -= at_;
    at_ = 0;
    if (block_.size() < std::max(bytes, kReadBlock)) block_.resize(std::max(bytes, kReadBlock));
    while (end_ < bytes) {
        const std::size_t got = std::fread(block_.data() + end_, 1, block_.size() - end_, stream_);
        if (got == 0) return false;
        end_ += got;
    }
    return true;
}

bool Reader::nextPlain(Record* record)
{
    // A record header: seconds, microseconds, captured length, original
    // length, 32 bits each.
    std::uint32_t header[4];
    if (!fill(sizeof header)) return false;
    std::memcpy(header, block_.data() + at_, sizeof header);
    const std::uint32_t captured = header[2];
    // A record longer than the snapshot length is cut or refused by libpcap.
    if (captured > snapshotLength_ || !fill(sizeof header + captured)) return false;
    ++records_;
    record->number = records_;
    record->bytes = {block_.data() + at_ + sizeof header, captured};
    record->originalLength = std::max(header[3], captured);
    record->seconds = static_cast<std::int32_t>(header[0]);
    record->microseconds = header[1];
    at_ += sizeof header + captured;
    return true;
}

Reader::~Reader()
{
    if (pcap_ != nullptr) pcap_close(pcap_);  // closes the file or the memory stream too
}

std::string Reader::linkTypeName() const { return capture::linkTypeName(linkType_); }

bool Reader::next(Record* record)
{
    if (ended_) return false;
    if (plain_) {
        if (nextPlain(record)) return true;
        // libpcap reads on from this record's start.
        plain_ = false;
        std::fseek(stream_, static_cast<long>(blockOffset_ + at_), SEEK_SET);
    }
    struct pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    const int got = pcap_next_ex(pcap_, &header, &bytes);
    if (got == 1) {
        ++records_;
        record->number = records_;
        record->bytes = {bytes, header->caplen};
        record->originalLength = std::max(header->len, header->caplen);
        record->seconds = header->ts.tv_sec;
        record->microseconds = static_cast<std::uint32_t>(header->ts.tv_usec);
        return true;
    }
    ended_ = true;
    if (got != PCAP_ERROR_BREAK)  // the end of the capture is not damage
        damage_ = "record " + std::to_string(records_ + 1) + ": " + pcap_geterr(pcap_);
    return false;
}

double Reader::progress() const
{
    if (size_ == 0 || pcap_ == nullptr) return 0;
    std::FILE* file = pcap_file(pcap_);
    const long at = plain_ ? static_cast<long>(blockOffset_ + at_) : file != nullptr ? std::ftell(file) : -1;
    return at < 0 ? 0 : std::min(1.0, static_cast<double>(at) / static_cast<double>(size_));
}

std::unique_ptr<Writer> Writer::open(const std::string& path, int linkType, std::uint32_t snapshotLength,
                                     std::string* error)
{
    std::unique_ptr<Writer> writer(new Writer);
    writer->path_ = path;
    writer->snapshotLength_ = snapshotLength;
    writer->pcap_ = pcap_open_dead_with_tstamp_precision(linkType, static_cast<int>(snapshotLength),
                                                         PCAP_TSTAMP_PRECISION_MICRO);
    if (writer->pcap_ == nullptr) {
        *error = path + ": cannot make a capture of link type " + linkTypeName(linkType);
        return nullptr;
    }
    // Opened here rather than by name in libpcap, which would take "-" for
    // the standard output (where vokhost writes its report).
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    writer->dumper_ = pcap_dump_fopen(writer->pcap_, file);
    if (writer->dumper_ == nullptr) {
        *error = path + ": " + pcap_geterr(writer->pcap_);
        std::fclose(file);
        return nullptr;
    }
    writer->buffer_.resize(kWriteBlock);
    return writer;
}

Writer::~Writer()
{
    if (dumper_ != nullptr) close();
    if (pcap_ != nullptr) pcap_close(pcap_);
}

void Writer::write(std::span<const unsigned char> bytes, std::uint32_t originalLength, std::int64_t seconds,
                   std::uint32_t microseconds)
{
    if (dumper_ == nullptr) return;
    // A record of a classic capture file: the time stamp's seconds and
    // microseconds, the captured and the original length, each 32 bits in
    // the host's order (as the file header's magic number is), then the
    // captured bytes.
    const auto captured = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), snapshotLength_));
    const std::uint32_t header[4] = {static_cast<std::uint32_t>(seconds), microseconds, captured,
                                     std::max<std::uint32_t>(originalLength, static_cast<std::uint32_t>(bytes.size()))};
    const std::size_t size = sizeof header + captured;
    if (buffer_.size() - buffered_ < size) spill();
    if (size > buffer_.size()) {
        std::FILE* file = pcap_dump_file(dumper_);
        std::fwrite(header, sizeof header, 1, file);
        std::fwrite(bytes.data(), captured, 1, file);
    } else {
        std::memcpy(buffer_.data() + buffered_, header, sizeof header);
        if (captured != 0) std::memcpy(buffer_.data() + buffered_ + sizeof header, bytes.data(), captured);
        buffered_ += size;
    }
    ++records_;
}

void Writer::spill()
{
    if (buffered_ == 0) return;
    // A short write leaves the stream's error set, which flush() reports.
    std::fwrite(buffer_.data(), 1, buffered_, pcap_dump_file(dumper_));
    buffered_ = 0;
}

bool Writer::flush()
{
    if (dumper_ == nullptr) return !error_;
    spill();
    if ((pcap_dump_flush(dumper_) != 0 || std::ferror(pcap_dump_file(dumper_))) && !error_)
        error_ = path_ + ": cannot be written: " + std::strerror(errno);
    return !error_;
}

std::optional<std::string> Writer::close()
{
    if (dumper_ == nullptr) return error_;
    // Everything reaches the file before it is closed: a write error shows
    // here, where it can still be told.
    flush();
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
    return error_;
}

}  // namespace vokhost::capture
