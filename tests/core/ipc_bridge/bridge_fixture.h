// What the bridge tests share: an endpoint registered as the parent
// connection whose lines a test reads back, and a data directory with a fresh
// database and the bridge back at its start.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc/ipc_test_support.h"
#include "core/ipc_bridge.h"
#include "support/data_dir.h"

namespace core::ipc_bridge::bridge_test {

// A registered endpoint whose lines the test reads back.
class Channel {
  public:
    Channel() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        // Only the write descriptor is real: tests feed the other direction by calling
        // handle_supervisor_event themselves.
        conn_ = std::make_shared<ipc::ParentConnection>(nullptr, -1, write_fd_);
        set_parent_connection(conn_);
    }
    ~Channel() {
        ::close(read_fd_);
        ::close(write_fd_);
    }
    // The lines written so far.
    std::vector<Json> lines() {
        ::close(write_fd_);
        // The close above leaves the pipe without a writer, so the reader meets end of file
        // instead of waiting for more. /dev/null gives the destructor a valid descriptor to close.
        // Requests sent after this no longer reach the pipe, so call lines() once, after the last
        // of them.
        write_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ipc::LineReader reader(read_fd_);
        std::vector<Json> found;
        while (auto line = reader.next()) found.push_back(ipc::parse_line(*line).value);
        return found;
    }
    // Makes later writes to the pipe fail with EPIPE. That needs SIGPIPE ignored, as SetUp does,
    // or the signal would end the test process.
    void close_reader() {
        ::close(read_fd_);
        read_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::shared_ptr<ipc::ParentConnection> conn_;
};

// Comparing text makes the order of members count, and one value per line keeps a failed
// comparison readable.
inline std::string dump(const std::vector<Json>& values) {
    std::string text;
    for (const Json& value : values) text += value.dump() + "\n";
    return text;
}

// A data directory with a fresh database; the bridge back at its start.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        database::init_db();
        // The bridge keeps its state outside the fixture object, so it is cleared both before and
        // after a test.
        reset_bridge_state();
    }
    void TearDown() override { reset_bridge_state(); }

    // Returns the id of the new row, read on the connection that inserted it. The file name is
    // what follows the last slash, the directory is /lib whatever the path, and a null thumbnail
    // is stored as SQL NULL.
    std::int64_t add_file(const std::string& filepath, const char* file_type,
                          const char* thumbnail = nullptr) {
        return database::db_session([&](database::Connection& conn) {
            std::string name = filepath.substr(filepath.rfind('/') + 1);
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, file_type, thumbnail_path) "
                "VALUES (?, ?, ?, ?, ?)",
                {filepath, name, "/lib", file_type,
                 thumbnail ? sqlite::Value(thumbnail) : sqlite::Value()});
            std::int64_t id = conn.last_insert_rowid();
            conn.commit();
            return id;
        });
    }

    std::int64_t add_pending(std::int64_t file_id) {
        return database::db_session([&](database::Connection& conn) {
            conn.execute("INSERT INTO pending_prints (file_id) VALUES (?)", {file_id});
            std::int64_t id = conn.last_insert_rowid();
            conn.commit();
            return id;
        });
    }

    // Waits for the match, so a test can read the queue as soon as this returns.
    void detected(const std::string& path) {
        handle_supervisor_event(Json{{"evt", "gcode_detected"}, {"path", path}});
        wait_for_gcode_matches();
    }

    std::vector<std::int64_t> queued_ids() {
        std::vector<std::int64_t> ids;
        for (const Json& record : get_gcode_notifications()) ids.push_back(record["id"]);
        return ids;
    }

    // As a member it exists before SetUp opens the database and goes only after TearDown.
    test_support::TempDataDir dir_;
};

}  // namespace core::ipc_bridge::bridge_test
