// Capture files in and out, through libpcap: a reader that hands out the
// records of a capture one by one (from a file or from bytes in memory) and
// tells where it is damaged, and a writer of classic pcap files that tcpdump
// and its kind read. Nothing here knows the rest of vokhost: a fuzzer or a
// test drives the reader on its own (library vokcapture).
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// libpcap's handles (pcap_t, pcap_dumper_t), kept out of this header.
struct pcap;
struct pcap_dumper;

namespace vokhost::capture {

// One record as the reader hands it out; the bytes stay valid until the
// next call of next().
struct Record {
    std::uint64_t number;                  // from 1, in file order
    std::span<const unsigned char> bytes;  // what was captured of the frame
    std::uint32_t originalLength;          // the frame's length on the wire (>= bytes.size())
    std::int64_t seconds;
    std::uint32_t microseconds;
};

class Reader {
public:
    // Opens the capture `path` (or `size` bytes at `data`, which must
    // outlive the reader). Answers null with the reason in *error when it
    // is not a capture libpcap reads.
    static std::unique_ptr<Reader> openFile(const std::string& path, std::string* error);
    static std::unique_ptr<Reader> openBytes(const void* data, std::size_t size, std::string* error);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    int linkType() const { return linkType_; }
    // The link type's name as libpcap spells it ("EN10MB"), and its
    // description ("Ethernet"); "DLT n" for a number libpcap does not know.
    std::string linkTypeName() const;
    std::uint32_t snapshotLength() const { return snapshotLength_; }

    // The next record: true with *record filled; false at the end of the
    // capture or where it is damaged (damage() then tells).
    bool next(Record* record);
    // Why reading stopped before the end: "record N: ..." (N the number of
    // the record that could not be read), or nothing.
    const std::optional<std::string>& damage() const { return damage_; }
    // Records handed out so far.
    std::uint64_t records() const { return records_; }
    // How far into the input reading has come, from 0 to 1 (0 when the
    // size is unknown).
    double progress() const;

private:
    Reader() = default;
    bool start(std::string* error);
    // The next record read straight from the stream, for a plain capture;
    // false when libpcap is to take it from where it starts (anything out
    // of the ordinary, the end, damage).
    bool nextPlain(Record* record);
    // At least `bytes` bytes from at_ in block_; false at the stream's end.
    bool fill(std::size_t bytes);

    ::pcap* pcap_ = nullptr;
    // A capture in the classic format, in this host's byte order with
    // microsecond stamps, is read a block at a time, records taken in place:
    // libpcap's two stream reads a record cost more than the rest of the
    // record's reading. Anything else, and any record that is not plain, is
    // left to libpcap from that record on.
    bool plain_ = false;
    std::FILE* stream_ = nullptr;   // libpcap's stream (pcap_file)
    std::vector<unsigned char> block_;
    std::size_t at_ = 0, end_ = 0;  // the unread bytes of block_
    std::uint64_t blockOffset_ = 0;  // the stream offset of block_[0]
    std::FILE* memory_ = nullptr;  // openBytes: the stream over the bytes, owned by pcap_
    std::uint64_t size_ = 0;
    int linkType_ = 0;
    std::uint32_t snapshotLength_ = 0;
    std::uint64_t records_ = 0;
    bool ended_ = false;
    std::optional<std::string> damage_;
};

// libpcap's name of a link type number, as Reader::linkTypeName.
std::string linkTypeName(int linkType);

class Writer {
public:
    // Creates (or truncates) `path` as a capture of `linkType` frames of at
    // most `snapshotLength` bytes. Answers null with the reason in *error.
    static std::unique_ptr<Writer> open(const std::string& path, int linkType, std::uint32_t snapshotLength,
                                        std::string* error);
    ~Writer();  // closes the file if close() was not called
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // One record; bytes beyond the snapshot length are cut off, as a
    // capturing tool would.
    void write(std::span<const unsigned char> bytes, std::uint32_t originalLength, std::int64_t seconds,
               std::uint32_t microseconds);
    // Flushes what is buffered to the file (nothing written is lost if the
    // program stops afterwards).
    bool flush();
    // Flushes and closes; answers the first write error met, or nothing.
    std::optional<std::string> close();
    std::uint64_t records() const { return records_; }
    const std::string& path() const { return path_; }

private:
    Writer() = default;
    // Hands what is buffered to the file's stream.
    void spill();

    ::pcap* pcap_ = nullptr;  // a dead handle that only carries the link type
    ::pcap_dumper* dumper_ = nullptr;
    // Records are laid out here as libpcap lays them out, and reach the
    // stream a block at a time: one stream call per record and header
    // costs more than the rest of the record's way through vokhost's sink.
    std::vector<unsigned char> buffer_;
    std::size_t buffered_ = 0;
    std::string path_;
    std::uint32_t snapshotLength_ = 0;
    std::uint64_t records_ = 0;
    std::optional<std::string> error_;
};

}  // namespace vokhost::capture
