#pragma once
// Helpers shared by the fake HTTP peers.

namespace httplib {
struct Request;
}

namespace orv::test {

// Shuts the server side of the request's connection down, so the client sees the
// connection close without any answer. cpp-httplib does not hand the socket to handlers;
// it is found among the process's descriptors by its two ports.
void DropHttpConnection(const httplib::Request& Request);

}  // namespace orv::test
