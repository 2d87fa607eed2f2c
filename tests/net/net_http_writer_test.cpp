// The response head writer: lines in the order given, numbers in decimal, and a head that does
// not fit its room refused whole.
#include <string>

#include <gtest/gtest.h>

#include "net/net_http_writer.h"

namespace {

size_t write_head(char *room, size_t capacity) {
    ov_net_http_head_writer writer;
    ov_net_http_head_start(&writer, room, capacity, 404, "Not Found");
    ov_net_http_head_field(&writer, "Connection", "close");
    ov_net_http_head_number(&writer, "Content-Length", 18446744073709551615u);
    return ov_net_http_head_finish(&writer);
}

}  // namespace

TEST(NetHttpWriter, WritesTheLinesInOrder) {
    const std::string expected =
        "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 18446744073709551615\r\n"
        "\r\n";
    char room[256];
    ASSERT_EQ(write_head(room, sizeof room), expected.size());
    EXPECT_EQ(std::string(room), expected);

    ov_net_http_head_writer writer;
    ov_net_http_head_start(&writer, room, sizeof room, 101, "Switching Protocols");
    ov_net_http_head_number(&writer, "Content-Length", 0);
    EXPECT_EQ(std::string(room, ov_net_http_head_finish(&writer)),
              "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 0\r\n\r\n");
}

TEST(NetHttpWriter, RefusesAHeadThatDoesNotFitWithItsNul) {
    char room[256];
    const size_t length = write_head(room, sizeof room);
    // Room for the head and the NUL after it is enough; one byte less refuses the head.
    EXPECT_EQ(write_head(room, length + 1), length);
    EXPECT_EQ(write_head(room, length), 0u);
    EXPECT_EQ(write_head(room, 5), 0u);
    EXPECT_EQ(write_head(room, 0), 0u);
}
