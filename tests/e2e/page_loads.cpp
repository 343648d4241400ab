/*
 * Loads pages from a server on the loopback address with several client threads and measures them.
 * The threads share one counter that hands out the loads and one result guarded by a mutex. The
 * row inserted beforehand gives the file request an id to ask for, and the memory reading works on
 * its own from a process id.
 */
#include "e2e/page_loads.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/sqlite.h"

namespace e2e {

std::vector<std::string> page_load_paths(std::int64_t file_id) {
    return {"/",
            "/api/languages",
            "/static/lang/de.json",
            "/api/settings",
            "/api/health",
            "/api/files?ids=" + std::to_string(file_id)};
}

std::int64_t insert_file_row(const std::filesystem::path& data_dir) {
    auto conn =
        core::sqlite::Connection::open(data_dir / "db" / "stl_index.db", std::chrono::seconds(15));
    conn.execute(
        "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, "
        "file_type, file_hash) VALUES ('/bib/teil.stl', 'teil.stl', '/bib', '/bib', 684, 'stl', "
        "'abc')");
    const std::int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
}

PageLoadRun load_pages(int port, const std::vector<std::string>& paths, int loads, int parallel) {
    PageLoadRun run;
    std::mutex mutex;
    std::atomic<int> next{0};
    const auto client_loop = [&] {
        // A thread claims a load before running it, so the total is exact: with 10 loads and 4
        // threads, claims 0 to 9 run and each thread stops at its first claim of 10 or more.
        while (next.fetch_add(1) < loads) {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            for (const std::string& path : paths) {
                const auto start = std::chrono::steady_clock::now();
                const auto answer = client.Get(path);
                const double ms = std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                // Taken after the time is measured, so waiting for other threads does not count.
                // Failed requests leave a time too.
                const std::lock_guard lock(mutex);
                if (!answer || answer->status != 200) ++run.failed;
                run.milliseconds[path].push_back(ms);
            }
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < parallel; ++i) clients.emplace_back(client_loop);
    for (std::thread& client : clients) client.join();
    return run;
}

std::size_t resident_bytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    // The first two fields of statm count pages, so 2,500 resident pages of 4,096 bytes give
    // 10,240,000 bytes.
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace e2e
