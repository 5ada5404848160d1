// How long each write of a download waits beyond its output queue's own
// emptying, on the fake port with a USB serial adapter's queue (the last
// byte stays counted for a while after it left): the writes of the built-in
// image's download (a record packet's size, checksum and data, the status
// request's, and the ACK of the status), at 115200 baud, on virtual time. Prints one line of
// figures for bench.py.
#include "fake.h"
#include "firmware/image.h"
#include "serial/serial.h"

#include <algorithm>
#include <cstdio>
#include <vector>

int main()
{
    // Adapter hold times seen on common chips' drivers: a quarter to most
    // of a millisecond.
    const uint32_t holdsUs[] = {125, 250, 500, 900};
    std::vector<uint64_t> overshootsUs;
    const unsigned char* image = ImageCatalogue[0];
    const uint32_t records = ImageRecordCount(image);
    std::vector<unsigned char> bytes(256, 0);
    for (uint32_t holdUs : holdsUs) {
        fake::Reset();
        fake::ModelUsbAdapter(holdUs);
        if (OpenPort(&gSerialPort, 1, 115200) != 1)
            return 1;
        const unsigned char* record = ImageFirstRecord(image);
        for (uint32_t i = 0; i < records; ++i) {
            const int length = static_cast<int>(RecordLength(record));
            // A record packet goes out as size, checksum, data; then the
            // status request the same way, and the ACK of the status.
            for (int count : {1, 1, length + 1, 1, 1, 1, 1}) {
                if (WriteBytes(&gSerialPort, bytes.data(), count) != count)
                    return 1;
                overshootsUs.push_back(fake::NowUs() - fake::QueueEmptiedAtUs());
            }
            record += length;
        }
        ClosePort(&gSerialPort);
    }
    std::sort(overshootsUs.begin(), overshootsUs.end());
    const uint64_t median = overshootsUs[overshootsUs.size() / 2];
    const uint64_t p99 = overshootsUs[overshootsUs.size() * 99 / 100];
    std::printf("%zu %llu %llu %llu\n", overshootsUs.size(), static_cast<unsigned long long>(median),
                static_cast<unsigned long long>(p99), static_cast<unsigned long long>(overshootsUs.back()));
    return 0;
}
