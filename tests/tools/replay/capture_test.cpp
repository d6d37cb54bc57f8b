// The capture reader on bytes in memory (as a fuzzer drives it) and on
// files, and the writer read back: records, lengths and time stamps, and
// damage told with the number of the record that could not be read.
#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "capture.h"

#ifndef VOK_TEST_CAPTURES
// The default is a relative path, so it holds only when the tests run from the directory that
// contains tests; a build that runs them elsewhere has to define the macro.
#define VOK_TEST_CAPTURES "tests/data/captures"
#endif

namespace {

using vokhost::capture::Reader;
using vokhost::capture::Record;
using vokhost::capture::Writer;
using Bytes = std::vector<unsigned char>;

Bytes fileBytes(const std::string& name)
{
    // Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
    // vector and no error here.
    std::ifstream in(std::string(VOK_TEST_CAPTURES) + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the records left; answers how many were read in all, with the
// damage (or "").
std::pair<std::uint64_t, std::string> readAll(Reader& reader)
{
    Record record;
    // Counting goes on from the records already taken, so a test may read some itself first: after
    // one such read the next record must be number 2, and the total still covers the whole
    // capture.
    std::uint64_t n = reader.records();
    while (reader.next(&record)) {
        ++n;
        EXPECT_EQ(record.number, n);
    }
    // next answers false both at a normal end and at damage; only damage() tells the two apart, so
    // it is asked once the loop is over.
    EXPECT_FALSE(reader.next(&record)) << "a reader that has stopped stays stopped";
    return {n, reader.damage().value_or("")};
}

// The offset of record `number` (from 1) in a little-endian classic capture.
std::size_t recordOffset(const Bytes& file, int number)
{
    // The file header takes 24 bytes. Each record then has a 16-byte header, with the captured
    // length at offset 8, followed by its data. With 62 bytes in record 1, record 2 starts at 24 +
    // 16 + 62 = 102.
    std::size_t at = 24;
    for (int i = 1; i < number; ++i) {
        std::uint32_t included;
        // The offset need not be aligned for a 32-bit read, hence memcpy. The bytes are taken in
        // host order, so the host must be little-endian like the file, and the records before
        // `number` must be whole.
        std::memcpy(&included, &file[at + 8], 4);
        at += 16 + included;
    }
    return at;
}

TEST(CaptureReader, ReadsEveryRecordOfAWholeCapture)
{
    const Bytes http = fileBytes("http.pcap");
    std::string error;
    auto reader = Reader::openBytes(http.data(), http.size(), &error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(reader->linkType(), DLT_EN10MB);
    EXPECT_EQ(reader->linkTypeName(), "EN10MB (Ethernet)");
    Record first;
    ASSERT_TRUE(reader->next(&first));
    EXPECT_EQ(first.bytes.size(), 62u);
    EXPECT_EQ(first.seconds, 1084443427);
    EXPECT_EQ(first.microseconds, 311224u);
    // One record was taken above, so readAll reads the other 42 and answers 43.
    EXPECT_EQ(readAll(*reader), std::make_pair(std::uint64_t{43}, std::string()));
    EXPECT_DOUBLE_EQ(reader->progress(), 1.0);
}

TEST(CaptureReader, KeepsTheOriginalLengthOfAFrameCapturedShort)
{
    const Bytes dns = fileBytes("truncated_dns.pcap");
    std::string error;
    auto reader = Reader::openBytes(dns.data(), dns.size(), &error);
    ASSERT_NE(reader, nullptr) << error;
    Record record;
    ASSERT_TRUE(reader->next(&record));
    // A frame the capture cut short is still a whole record in the file: next succeeds, with 200
    // bytes held out of 238 on the wire.
    EXPECT_EQ(record.bytes.size(), 200u);
    EXPECT_EQ(record.originalLength, 238u);
}

TEST(CaptureReader, TellsDamageWithTheRecordNumber)
{
    const Bytes http = fileBytes("http.pcap");
    const std::size_t tenth = recordOffset(http, 10);
    Bytes hugeLength = http;
    const std::uint32_t huge = 0x7FFFFFFF;
    // Only the length field of record 3 changes, so records 1 and 2 must still be read before the
    // damage is told.
    std::memcpy(&hugeLength[recordOffset(http, 3) + 8], &huge, 4);
    // A cut on a record boundary cannot be told from a normal end, so it expects no damage. The
    // cut at tenth + 16 + 100 leaves record 10 its header and 100 of its 1434 bytes, so nine
    // records count.
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint64_t records;
        const char* damage;  // the start of the message; "" for none
    } cases[] = {
        {"the file header alone", Bytes(http.begin(), http.begin() + 24), 0, ""},
        {"cut in the first record's header", Bytes(http.begin(), http.begin() + 24 + 7), 0,
         "record 1: truncated dump file; tried to read 16 header bytes, only got 7"},
        {"cut in record 10's data", Bytes(http.begin(), http.begin() + tenth + 16 + 100), 9,
         "record 10: truncated dump file; tried to read 1434 captured bytes, only got 100"},
        {"cut between records 9 and 10", Bytes(http.begin(), http.begin() + tenth), 9, ""},
        {"record 3 claims two gigabytes", hugeLength, 2, "record 3: "},
    };
    for (const Case& c : cases) {
        std::string error;
        auto reader = Reader::openBytes(c.bytes.data(), c.bytes.size(), &error);
        ASSERT_NE(reader, nullptr) << c.what << ": " << error;
        const auto [records, damage] = readAll(*reader);
        EXPECT_EQ(records, c.records) << c.what;
        // rfind from position 0 asks whether the message starts with the expected text. An empty
        // text matches any message, so the next check is what catches damage told where none is
        // expected.
        EXPECT_EQ(damage.rfind(c.damage, 0), 0u) << c.what << ": " << damage;
        EXPECT_EQ(damage.empty(), std::string(c.damage).empty()) << c.what << ": " << damage;
    }
}

TEST(CaptureReader, RefusesWhatIsNoCapture)
{
    const Bytes garbage(64, 0x5A);
    std::string error;
    EXPECT_EQ(Reader::openBytes(garbage.data(), 0, &error), nullptr);
    EXPECT_EQ(error, "an empty capture");
    EXPECT_EQ(Reader::openBytes(garbage.data(), garbage.size(), &error), nullptr);
    EXPECT_NE(error.find("unknown file format"), std::string::npos) << error;
    // Ten bytes do not fill the 24-byte file header. Some reason must be given, but its wording is
    // left open.
    EXPECT_EQ(Reader::openBytes(garbage.data(), 10, &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Reader::openFile("/nonexistent/x.pcap", &error), nullptr);
    EXPECT_EQ(error, "/nonexistent/x.pcap: No such file or directory");
    EXPECT_EQ(Reader::openFile("/", &error), nullptr);
    EXPECT_EQ(error, "/: not a regular file");
}

TEST(CaptureWriter, WritesRecordsReadBackAsWritten)
{
    char path[] = "/tmp/vok-capture-XXXXXX";
    // mkstemp replaces the Xs in place, so path must be a writable array. It also creates the
    // file, and its descriptor is not needed because the writer opens by name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string error;
    {
        auto writer = Writer::open(path, DLT_EN10MB, 100, &error);
        ASSERT_NE(writer, nullptr) << error;
        writer->write(Bytes(60, 1), 60, 1700000000, 5);
        writer->write(Bytes(150, 2), 150, 1700000001, 999999);  // beyond the snapshot length: cut
        writer->write(Bytes(64, 3), 1514, 1700000002, 0);       // captured short
        EXPECT_EQ(writer->records(), 3u);
        // Closing comes before the file is read back, since a failed write may show only here.
        EXPECT_EQ(writer->close(), std::nullopt);
    }
    auto reader = Reader::openFile(path, &error);
    // Unlinked before the assertion, so a failed open leaves no file behind; a file already open
    // stays readable without its name.
    unlink(path);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(reader->snapshotLength(), 100u);
    struct Expected {
        std::size_t size;
        unsigned char fill;
        std::uint32_t original;
        std::int64_t seconds;
        std::uint32_t microseconds;
    } expected[] = {{60, 1, 60, 1700000000, 5}, {100, 2, 150, 1700000001, 999999}, {64, 3, 1514, 1700000002, 0}};
    for (const Expected& e : expected) {
        Record r;
        ASSERT_TRUE(reader->next(&r));
        EXPECT_EQ(r.bytes.size(), e.size);
        EXPECT_EQ(r.bytes[0], e.fill);
        EXPECT_EQ(r.originalLength, e.original);
        EXPECT_EQ(r.seconds, e.seconds);
        EXPECT_EQ(r.microseconds, e.microseconds);
    }
    Record r;
    EXPECT_FALSE(reader->next(&r));
    EXPECT_EQ(reader->damage(), std::nullopt);
}

TEST(CaptureWriter, TellsWhyAFileCannotBeMade)
{
    std::string error;
    EXPECT_EQ(Writer::open("/nonexistent/dir/x.pcap", DLT_EN10MB, 65535, &error), nullptr);
    EXPECT_EQ(error, "/nonexistent/dir/x.pcap: No such file or directory");
    // A full device: the write error shows at close, not lost.
    auto writer = Writer::open("/dev/full", DLT_EN10MB, 65535, &error);
    // The device exists, so opening succeeds; Linux then fails writes to it for lack of space.
    ASSERT_NE(writer, nullptr) << error;
    writer->write(Bytes(60, 0), 60, 0, 0);
    const auto closed = writer->close();
    ASSERT_TRUE(closed.has_value());
    EXPECT_NE(closed->find("cannot be written: No space left on device"), std::string::npos) << *closed;
}

}  // namespace
