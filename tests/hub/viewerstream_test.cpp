// The hub's stream type over real loopback sockets: a write of more buffers than one call passes
// on arrives whole and in order, the rest going with the next call, and a read fills a sequence
// of several buffers.
#include "hub/viewerstream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace http = beast::http;

// A ViewerStream over plain TCP on one end of a loopback connection, `peer` the other end.
struct Connected {
    // Port 0 lets the system pick a free port, which local_endpoint() then reports. One thread can
    // connect before it accepts, because the listening socket queues the finished connection until
    // accept() takes it.
    Connected() {
        tcp::acceptor acceptor(loop, {asio::ip::address_v4::loopback(), 0});
        peer.connect(acceptor.local_endpoint());
        stream.emplace(acceptor.accept());
    }

    // Blocks until exactly `length` bytes have come and throws if the connection ends sooner.
    // Bytes beyond `length` stay in the socket for the next call.
    std::string receive(size_t length) {
        std::string received(length, '\0');
        asio::read(peer, asio::buffer(received));
        return received;
    }

    // Declared before the sockets so that it is built before them and destroyed after them.
    asio::io_context loop;
    tcp::socket peer{loop};
    std::optional<ViewerStream> stream;
};

TEST(ViewerStream, OneWriteSomePassesOnAsManyBuffersAsItTakesAndTheRestGoesNext) {
    Connected connected;
    std::vector<std::string> pieces;
    std::vector<asio::const_buffer> buffers;
    std::string first;  // the pieces one call takes
    std::string all;
    // All pieces exist before any buffer points at one: growing the vector later could move the
    // strings and leave the buffers dangling.
    for (size_t i = 0; i < ConstBufferList::kMaxBuffers + 10; ++i) {
        pieces.push_back(std::to_string(i) + ",");
    }
    for (const std::string& piece : pieces) {
        buffers.push_back(asio::buffer(piece));
        // The size already counts this piece, so piece number kMaxBuffers is the last one in
        // `first`.
        first += buffers.size() <= ConstBufferList::kMaxBuffers ? piece : "";
        all += piece;
    }
    size_t once = 0;
    connected.stream->async_write_some(buffers, [&](error_code error, size_t written) {
        ASSERT_FALSE(error) << error.message();
        once = written;
    });
    connected.loop.run();
    EXPECT_EQ(once, first.size());
    EXPECT_EQ(connected.receive(first.size()), first);

    // The first run() ended for want of work and left the context stopped; without restart() the
    // next run() would return at once and write nothing.
    connected.loop.restart();
    // Unlike the single call above, this repeats async_write_some until the whole sequence is out.
    asio::async_write(*connected.stream, buffers,
                      [](error_code error, size_t) { ASSERT_FALSE(error) << error.message(); });
    connected.loop.run();
    EXPECT_EQ(connected.receive(all.size()), all);
}

TEST(ViewerStream, AnAnswerOfManyFieldsIsWrittenAsItIsSerialised) {
    Connected connected;
    http::response<http::string_body> answer{http::status::ok, 11};
    for (int i = 0; i < 100; ++i) {
        // Value lengths run from 0 to 99, so the first field has an empty value.
        answer.insert("X-Field-" + std::to_string(i), std::string(i, 'v'));
    }
    answer.body() = "the body";
    // Sets Content-Length from the body, here 8, so it has to follow the body and precede both
    // serialisations.
    answer.prepare_payload();
    std::ostringstream expected;
    expected << answer;
    http::async_write(*connected.stream, answer,
                      [](error_code error, size_t) { ASSERT_FALSE(error) << error.message(); });
    connected.loop.run();
    EXPECT_EQ(connected.receive(expected.str().size()), expected.str());
}

TEST(ViewerStream, AReadFillsEachBufferOfItsSequenceInTurn) {
    Connected connected;
    asio::write(connected.peer, asio::buffer(std::string("hello world")));
    std::string head(5, '\0');
    std::string tail(6, '\0');
    const std::vector<asio::mutable_buffer> buffers{asio::buffer(head), asio::buffer(tail)};
    // Completes only when both buffers are full, 5 + 6 = 11 bytes; the space is the sixth byte and
    // so opens `tail`.
    asio::async_read(*connected.stream, buffers, [](error_code error, size_t read) {
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(read, 11u);
    });
    connected.loop.run();
    EXPECT_EQ(head + "|" + tail, "hello| world");
}

}  // namespace
