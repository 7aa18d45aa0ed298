// A real engine on an ephemeral loopback port, and a raw client for it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ftp/qftp_ftpsrv.h"
#include "test_net.h"

namespace testengine {

// A server on an ephemeral loopback port (of the listen addresses given) with
// a raw client; replies are read by pumping the loop until a full line has arrived.
struct Engine {
    platform::EventLoop loop;
    QFTP_TFtpServer srv{loop};
    std::vector<std::string> events;

    explicit Engine(std::vector<std::string> listen = {"127.0.0.1"}) {
        srv.FPort = "0";
        srv.FAddrList = std::move(listen);
        srv.FOnClientConnect = [this](QFTP_TFtpServer* s, QFTP_TFtpCtrlSocket* c, uint16_t) {
            events.push_back("connect:" + std::to_string(c->FID));
            s->SendAnswer(c, "220 hi");
        };
        srv.FOnClientDisconnect = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, uint16_t) {
            events.push_back("disconnect:" + std::to_string(c->FID));
        };
        srv.Start();
    }
    int Port() { return std::stoi(srv.ServSocket(0)->GetXPort()); }
    int Connect(const std::string& host = "127.0.0.1") {
        int fd = testnet::ConnectTo(Port(), host);
        EXPECT_EQ(ReadLine(fd), "220 hi");
        return fd;
    }
    std::string ReadLine(int fd) {
        std::string got;
        testnet::PumpUntil(loop, [&] {
            got += testnet::ReadAvailable(fd);
            return got.find("\r\n") != std::string::npos;
        });
        return got.substr(0, got.find("\r\n"));
    }
    std::string Ask(int fd, const std::string& line) {
        testnet::SendAll(fd, line + "\r\n");
        return ReadLine(fd);
    }
    bool Closed(int fd) {
        std::string got;
        bool eof = testnet::PumpUntil(loop, [&] {
            char b[256];
            ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN);
        });
        return eof;
    }
};

}  // namespace testengine
