// What an event's mail, post and program are made of, and the worker that
// carries them out off the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "events/QLFEventActions.h"
#include "platform/event_loop.h"
#include "platform/http_post.h"
#include "platform/smtp_client.h"
#include "platform/task_worker.h"

namespace {

// Expands two variables into values full of spaces, quotes and shell characters, so the tests can
// see whether expansion changes how arguments are split.
std::string FakeArg(const std::string& s) {
    std::string out = s;
    for (auto [name, value] : {std::pair<std::string, std::string>{"%CLIENTLOGIN", "a;rm -rf ~ \"$(id)\""},
                               {"%FILEFULLNAME", "/srv/ftp/my file.txt"}})
        for (size_t p; (p = out.find(name)) != std::string::npos;) out.replace(p, name.size(), value);
    return out;
}

// Each case checks that the parameter text is split first and expanded after: an expanded value
// stays one argument with its spaces and quotes, two spaces make no empty argument, a quoted part
// stays one argument with the quotes removed, and empty text gives no arguments.
TEST(QLFEventMgr_ProgramArgs, ValuesNeverSplitOrJoinArguments) {
    struct Case {
        const char* params;
        std::vector<std::string> want;
    } cases[] = {
        {"%CLIENTLOGIN", {"a;rm -rf ~ \"$(id)\""}},
        {"-u %CLIENTLOGIN  %FILEFULLNAME", {"-u", "a;rm -rf ~ \"$(id)\"", "/srv/ftp/my file.txt"}},
        {"\"name=%CLIENTLOGIN x\" last", {"name=a;rm -rf ~ \"$(id)\" x", "last"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(QLFEventMgr_ProgramArgs(c.params, FakeArg), c.want) << c.params;
}

TEST(QLFEventMgr_PostBody, EncodesEveryByteButLettersAndDigits) {
    // Each byte other than an ASCII letter or digit becomes %XX in upper case, a space included; é
    // is two UTF-8 bytes, so it becomes two escapes.
    EXPECT_EQ(QLFEventMgr_FormEncode("a b-é%&="), "a%20b%2D%C3%A9%25%26%3D");
    // Names and values are trimmed, then encoded and joined with &, and Submit=Submit always comes
    // last, even with no fields.
    EXPECT_EQ(QLFEventMgr_PostBody({{" %UNAME ", " ann "}, {"%X", "1&2=3"}}),
              "%25UNAME=ann&%25X=1%262%3D3&Submit=Submit");
    EXPECT_EQ(QLFEventMgr_PostBody({}), "Submit=Submit");
    // The URL is trimmed before the fixed query is appended; the address and subject are encoded
    // the same way as the body.
    EXPECT_EQ(QLFEventMgr_PostURL(" http://h/p ", "me@x.org"),
              "http://h/p?cmd=email&email_to=me%40x%2Eorg&email_subject=%5BQF%20DEBUG%5D%20HTTP%20GET%2FPOST%20Variables");
}

TEST(QLFEventMgr_PostURLProblem, OnlyWebAddressesArePosted) {
    // Whitespace alone counts as blank; anything else without an http or https scheme gets the
    // malformed message, with the text quoted in brackets.
    EXPECT_EQ(QLFEventMgr_PostURLProblem("  "), "The URL specified for the event is BLANK; Unable to perform HTTP-Form-POST.");
    for (const char* bad : {"example.org/hook", "ftp://example.org/x", "file:///etc/passwd", "gopher://h/"})
        EXPECT_EQ(QLFEventMgr_PostURLProblem(bad),
                  std::string("The URL specified for the event is malformed and does not contain http:// or https://: [") +
                      bad + "]");
    for (const char* good : {"http://127.0.0.1:8080/x", "HTTPS://h/"}) EXPECT_EQ(QLFEventMgr_PostURLProblem(good), "");
    // The scheme check ignores case because UrlScheme lowercases what comes before "://" and
    // returns empty when there is none.
    EXPECT_EQ(platform::UrlScheme("HTTPS://h/"), "https");
    EXPECT_EQ(platform::UrlScheme("no scheme"), "");
}

TEST(QLFEventMgr_URLForLog, MasksThePassword) {
    // Only a password between ':' and '@' in the authority is masked; an '@' in the query or a
    // user without a password leaves the URL as it is.
    EXPECT_EQ(QLFEventMgr_URLForLog("https://bob:s3cret@h:8/p?q=a@b"), "https://bob:*****@h:8/p?q=a@b");
    EXPECT_EQ(QLFEventMgr_URLForLog("http://h/p?mail=a:b@c"), "http://h/p?mail=a:b@c");
    EXPECT_EQ(QLFEventMgr_URLForLog("http://bob@h/"), "http://bob@h/");
}

TEST(QLFEventMgr_MailOf, ExpandsAndTrimsEachFieldAndTheBodyAsOneText) {
    // The body lines are expanded and trimmed as one text, so the leading empty line and the
    // trailing spaces disappear and two lines remain; the recipient is trimmed as well.
    TQLFEventMgrEntry e(QLFEventMgrType_OnAccountLoggedIn);
    e.FSMTP_TO = " %CLIENTLOGIN@x.org ";
    e.FSMTP_Subject = "Login %CLIENTLOGIN";
    e.FSMTP_Body.Add("");
    e.FSMTP_Body.Add("File %FILEFULLNAME");
    e.FSMTP_Body.Add("bye  ");
    TQLFEventMail m = QLFEventMgr_MailOf(e, FakeArg);
    EXPECT_EQ(m.sTO, "a;rm -rf ~ \"$(id)\"@x.org");
    EXPECT_EQ(m.sSubject, "Login a;rm -rf ~ \"$(id)\"");
    EXPECT_EQ(m.Body, (std::vector<std::string>{"File /srv/ftp/my file.txt", "bye"}));
}

TEST(QLFEventMgr_SmtpStepLine, NamesTheDialoguesSteps) {
    // Command words before the colon are upper-cased with spaces removed and prefixed with "> "; a
    // line with no letters gives nothing.
    EXPECT_EQ(QLFEventMgr_SmtpStepLine("MAIL FROM:<a@b>"), "> MAILFROM");
    EXPECT_EQ(QLFEventMgr_SmtpStepLine("rcpt TO:<a@b>"), "> RCPTTO");
    EXPECT_EQ(QLFEventMgr_SmtpStepLine("STARTTLS"), "> STARTTLS");
    EXPECT_EQ(QLFEventMgr_SmtpStepLine("****"), "");
}

TEST(SmtpBuildMessage, HeadersRefuseLineBreaksAndTheBodyIsWrapped) {
    platform::SmtpMessage m;
    m.fromName = "Quill";
    m.fromAddress = "ftp@x.org";
    m.to = "Admin <admin@x.org>; ops@x.org";
    m.subject = "Login ann";
    // The first line has no space, so it is cut hard at 76 characters; in the second, "one"
    // through "thirteen" take 71 characters and " fourteen" would make 80, so the break falls
    // before "fourteen".
    m.lines = {std::string(80, 'a'), "one two three four five six seven eight nine ten eleven twelve thirteen fourteen"};
    m.mailer = "Quillfort";
    std::string out, error;
    ASSERT_TRUE(platform::SmtpBuildMessage(m, 0, "host", &out, &error));
    EXPECT_NE(out.find("From: Quill <ftp@x.org>\r\nTo: Admin <admin@x.org>; ops@x.org\r\nSubject: Login ann\r\n"),
              std::string::npos);
    const std::string body = out.substr(out.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, std::string(76, 'a') + "\r\naaaa\r\n" +
                        "one two three four five six seven eight nine ten eleven twelve thirteen\r\nfourteen\r\n");

    // Each header field in turn, bcc included, gets a CRLF and an extra header; every one must be
    // refused with a "line break" error, so no value can add a header.
    for (std::string platform::SmtpMessage::*field :
         {&platform::SmtpMessage::subject, &platform::SmtpMessage::to, &platform::SmtpMessage::bcc,
          &platform::SmtpMessage::fromName}) {
        platform::SmtpMessage evil = m;
        evil.*field = "x\r\nBcc: victim@y.org";
        EXPECT_FALSE(platform::SmtpBuildMessage(evil, 0, "host", &out, &error));
        EXPECT_NE(error.find("line break"), std::string::npos);
    }
    // A name with <address> keeps only the address, ';' and ',' both separate addresses, entries
    // are trimmed, and empty ones are dropped.
    EXPECT_EQ(platform::SmtpAddresses(" Admin <admin@x.org>;, ops@x.org ,"),
              (std::vector<std::string>{"admin@x.org", "ops@x.org"}));
}

TEST(SmtpSend, ARefusedConnectionFailsWithoutAConversation) {
    platform::SmtpServer srv;
    srv.host = "127.0.0.1";
    // A refused connect must set connectFailed and an error, with sent false.
    srv.port = 1;  // nothing listens there
    srv.timeoutMs = 5000;
    platform::SmtpMessage m;
    m.fromAddress = m.to = "a@x.org";
    std::atomic<bool> cancel{false};
    std::vector<std::string> trace;
    platform::SmtpResult r =
        platform::SmtpSend(srv, m, [&](platform::SmtpTrace, const std::string& l) { trace.push_back(l); }, cancel);
    EXPECT_FALSE(r.sent);
    EXPECT_TRUE(r.connectFailed);
    EXPECT_FALSE(r.error.empty());

    // With no recipients the send fails with exactly "no recipient".
    m.to.clear();
    r = platform::SmtpSend(srv, m, nullptr, cancel);
    EXPECT_EQ(r.error, "no recipient");
}

TEST(TaskWorker, RunsInOrderOffTheLoopAndDropsBeyondItsQueue) {
    platform::EventLoop loop;
    // Room for two waiting tasks; the running task does not count, so after the gate starts the
    // third submit is refused.
    platform::TaskWorker worker(loop, 2);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> started{false};
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::string> done;
    // Holds the worker thread until release is set, so "a" and "b" stay queued behind it.
    auto gate = [&](const std::atomic<bool>&) -> platform::TaskWorker::Completion {
        started = true;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
        // A task's result is a Completion; the step checks show that the task body runs off the
        // loop thread and its completion runs on it.
        return [&] { done.push_back("gate"); };
    };
    auto step = [&](std::string name) {
        return [&, name](const std::atomic<bool>&) -> platform::TaskWorker::Completion {
            EXPECT_NE(std::this_thread::get_id(), loopThread);
            return [&, name] {
                EXPECT_EQ(std::this_thread::get_id(), loopThread);
                done.push_back(name);
            };
        };
    };
    ASSERT_TRUE(worker.Submit(gate));
    while (!started) std::this_thread::yield();
    // Submitted only once the gate is running, so both remaining slots are free.
    ASSERT_TRUE(worker.Submit(step("a")));
    ASSERT_TRUE(worker.Submit(step("b")));
    EXPECT_FALSE(worker.Submit(step("dropped")));  // two wait already
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    while (done.size() < 3) loop.RunOnce(100);
    // Completions arrive only while the loop is pumped, and in submission order.
    EXPECT_EQ(done, (std::vector<std::string>{"gate", "a", "b"}));
}

TEST(TaskWorker, StopLetsQueuedWorkFinishWithinItsGrace) {
    platform::EventLoop loop;
    platform::TaskWorker worker(loop, 8);
    std::vector<std::string> done;
    for (const char* name : {"one", "two"})
        worker.Submit([&, name](const std::atomic<bool>&) -> platform::TaskWorker::Completion {
            return [&, name] { done.push_back(name); };
        });
    // With a long grace both queued tasks finish and their completions have run by the time Stop
    // returns, without pumping the loop; a stopped worker refuses new tasks.
    EXPECT_EQ(worker.Stop(60000), 0u);
    EXPECT_EQ(done, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(worker.Submit([](const std::atomic<bool>&) { return platform::TaskWorker::Completion(); }));
}

TEST(TaskWorker, StopWithoutGraceCancelsTheRunningTaskAndDropsTheRest) {
    platform::EventLoop loop;
    platform::TaskWorker worker(loop, 8);
    std::atomic<bool> started{false};
    std::vector<std::string> done;
    worker.Submit([&](const std::atomic<bool>& cancel) -> platform::TaskWorker::Completion {
        started = true;
        while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The task polls its cancel flag every 5 ms, and Stop(0) sets it; its completion still
        // runs.
        return [&] { done.push_back("cancelled"); };
    });
    worker.Submit([&](const std::atomic<bool>&) -> platform::TaskWorker::Completion {
        return [&] { done.push_back("never started"); };
    });
    while (!started) std::this_thread::yield();
    // The second task is dropped before it starts, so its completion never appears, and Stop
    // returns 1.
    EXPECT_EQ(worker.Stop(0), 1u);
    EXPECT_EQ(done, (std::vector<std::string>{"cancelled"}));
}

}  // namespace
