// The self-updater's installation: the install id, the atomic replacement, installations that an
// exit request or the quit must wait for, the update commands, and failed installations, which
// never restart.
#include <gtest/gtest.h>

#include "endpoints_fixture.hpp"
#include "events.hpp"
#include "updater_rig.hpp"

namespace kestro_desktop {
namespace {

using namespace updater_rig;

TEST(UpdaterInstallId, KeepsAWellFormedIdTrimmedAndReplacesOthers) {
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> kept;
    };
    const std::string id = "0123456789abcdefABCDEF0123456789";
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {id, id},
        {"  " + id + "\n", id},
        {id.substr(1), std::nullopt},
        {id.substr(1) + "g", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("(no file)"));
        UpdaterRig rig;
        rig.make();
        const auto file = rig.dir.path / "data" / "install-id";
        if (c.content) {
            fs::create_directories(file.parent_path());
            write_file(file, *c.content);
        }
        const auto got = updater::install_id(rig.h.app);
        ASSERT_TRUE(got);
        if (c.kept) {
            EXPECT_EQ(*got, *c.kept);
        } else {
            EXPECT_EQ(got->size(), 32u);
            EXPECT_EQ(got->find_first_not_of("0123456789abcdef"), std::string::npos) << *got;
            EXPECT_EQ(read_file(file), *got);
            EXPECT_EQ(updater::install_id(rig.h.app), got);
        }
    }
}

TEST(UpdaterInstall, ReplacesTheFileKeepingItsModeAndLeavesNoTemporary) {
    TempDir dir;
    const auto target = dir.path / "kestro";
    write_file(target, "old");
    fs::permissions(target, fs::perms(0750));
    TempDir staged;
    const auto release = staged.path / "release";
    write_file(release, "the new program");
    ASSERT_TRUE(updater::replace_file(target, release));
    EXPECT_EQ(read_file(target), "the new program");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

    // A folder that cannot take the new file, or a release that is gone: the old one stays.
    const auto missing = dir.path / "gone" / "kestro";
    EXPECT_FALSE(updater::replace_file(missing, release));
    EXPECT_FALSE(updater::replace_file(target, staged.path / "gone"));
    EXPECT_EQ(read_file(target), "the new program");
}

TEST(UpdaterInstall, KillAtAnyMomentLeavesTheOldOrTheNewFileWhole) {
    TempDir dir;
    const auto target = dir.path / "kestro";
    const std::string old_bytes(3 << 20, 'o');
    const std::string new_bytes((3 << 20) + 7, 'n');
    TempDir staged;
    const auto old_release = staged.path / "old", new_release = staged.path / "new";
    write_file(old_release, old_bytes);
    write_file(new_release, new_bytes);
    std::mt19937 random(7);
    int saw_old = 0, saw_new = 0;
    for (int round = 0; round < 24; ++round) {
        write_file(target, old_bytes);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                (void)updater::replace_file(target, (random() & 1) ? new_release : old_release);
            }
        }
        ::usleep(std::uniform_int_distribution<int>(0, 30'000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const auto now = read_file(target);
        EXPECT_TRUE(now == old_bytes || now == new_bytes)
            << "round " << round << ": " << now.size() << " bytes";
        (now == old_bytes ? saw_old : saw_new)++;
    }
    EXPECT_GT(saw_old + saw_new, 0);
}

// Holds the final rename until the test lets it go.
struct HeldReplace {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    auto fn() {
        return [this](const fs::path& s, const fs::path& p) {
            entered.store(true);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return updater::commit_file(s, p);
        };
    }
};

TEST(UpdaterInstall, QuitInstallsThePendingReleaseWithoutRestartBeforeTheCoreStops) {
    UpdaterRig rig;
    std::atomic<int> shutdowns_at_stage{-1}, shutdowns_at_commit{-1};
    // A crash between the copy and the rename left one beside the program once.
    const auto leftover = rig.dir.path / ".kestro.update-Q7vX2a";
    write_file(leftover, "half a program");
    rig.stage = [&](const fs::path& p, const fs::path& b) {
        shutdowns_at_stage.store(rig.core->shutdowns.load());
        return updater::stage_file(p, b);
    };
    rig.commit = [&](const fs::path& s, const fs::path& p) {
        shutdowns_at_commit.store(rig.core->shutdowns.load());
        return updater::commit_file(s, p);
    };
    with_pending(rig);
    // The download went to the private data folder under a name of ours, whatever the feed says.
    const auto staged = rig.dir.path / "data" / "updates" / "release";
    EXPECT_EQ(rig.fetcher->targets, std::vector<fs::path>{staged});
    EXPECT_EQ(fs::status(staged.parent_path()).permissions(), fs::perms(0700));
    quit(rig.h.app);
    ASSERT_TRUE(eventually([&] { return rig.h.desktop.exits.load() == 1; }));
    EXPECT_EQ(read_file(rig.program), rig.release);
    EXPECT_EQ(fs::status(rig.program).permissions(), fs::perms(0751));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(rig.restarts.load(), 0);
    // The new program was written and put in place while the core ran; the quit then stopped
    // it.
    EXPECT_EQ(shutdowns_at_stage.load(), 0);
    EXPECT_EQ(shutdowns_at_commit.load(), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.dir.path), fs::directory_iterator()), 3)
        << "only the program, the data folder and the earlier leftover";
    // The copy and the rename ran off the core's threads.
    EXPECT_FALSE(rig.file_work_on_core.load());
    EXPECT_EQ(rig.core->shutdowns.load(), 1);
    EXPECT_EQ(rig.h.desktop.exit_status.load(), 0);
    EXPECT_EQ(rig.statuses().back(), status_json("installing", "0.2.0"));
}

TEST(UpdaterInstall, ExitRequestsAndTheQuitWaitForARunningInstallation) {
    for (bool from_quit : {true, false}) {
        SCOPED_TRACE(from_quit ? "installing at quit" : "installing on request");
        UpdaterRig rig;
        HeldReplace held;
        rig.commit = held.fn();
        auto updates = with_pending(rig);
        if (from_quit) {
            EXPECT_FALSE(exit_request_passes(rig.h.app));  // refused; starts the quit
        } else {
            asio::co_spawn(rig.h.app.executor, updater::install(rig.h.app, true), asio::detached);
        }
        ASSERT_TRUE(eventually([&] { return held.entered.load(); }));
        EXPECT_TRUE(updates->installing());
        // The rename comes before the core is touched; an exit request now (the first one, on
        // request, starts the quit) is not let through.
        EXPECT_EQ(rig.core->shutdowns.load(), 0);
        EXPECT_FALSE(exit_request_passes(rig.h.app));
        EXPECT_FALSE(exit_request_passes(rig.h.app));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(rig.h.desktop.exits.load(), 0);
        EXPECT_EQ(rig.restarts.load(), 0);
        held.release.store(true);
        // The quit exits once the installation is done; one on request also ends in the
        // restart.
        ASSERT_TRUE(eventually([&] { return rig.h.desktop.exits.load() == 1; }));
        EXPECT_EQ(read_file(rig.program), rig.release);
        EXPECT_EQ(rig.restarts.load(), from_quit ? 0 : 1);
        // The installation on request stopped the core before its restart, the quit after it.
        EXPECT_EQ(rig.core->shutdowns.load(), from_quit ? 1 : 2);
        EXPECT_FALSE(updates->installing());
        EXPECT_TRUE(exit_request_passes(rig.h.app));
    }
}

TEST(UpdaterCommands, ReportCheckInstallAndDeferAlwaysReplyingSuccess) {
    UpdaterRig rig;
    commands::Router router(rig.h.app, commands::all_commands());
    // Before the updater exists the page still gets a status.
    EXPECT_EQ(command(router, "get_update_status").body, status_json("idle"));
    auto updates = rig.make();
    EXPECT_EQ(command(router, "install_update"), commands::Reply::null());  // nothing pending
    EXPECT_EQ(rig.core->shutdowns.load(), 0);
    EXPECT_EQ(rig.restarts.load(), 0);
    EXPECT_EQ(command(router, "defer_update"), commands::Reply::null());

    rig.now_ms = 0;
    EXPECT_EQ(command(router, "check_for_updates"), commands::Reply::null());
    ASSERT_TRUE(eventually([&] { return updates->has_pending(); }));
    EXPECT_EQ(command(router, "get_update_status").body, status_json("ready", "0.2.0"));
    EXPECT_EQ(rig.restarts.load(), 0);  // deferred: no countdown

    EXPECT_EQ(command(router, "install_update"), commands::Reply::null());
    EXPECT_EQ(read_file(rig.program), rig.release);
    EXPECT_EQ(rig.restarts.load(), 1);
    EXPECT_EQ(command(router, "get_update_status").body, status_json("installing", "0.2.0"));
}

// A failed installation shows "error" naming the installation, with what failed where the page
// can say it, and never restarts, which would only download and fail again: at quit the quit
// goes on, on request or at start the program goes on, and the quit still works afterwards.
// Every fault, the final rename's too, shows before the core is touched: the user stays signed
// in, and in voice.
TEST(UpdaterInstall, AFailedInstallationShowsErrorAndNeverRestarts) {
    enum class When { Quit, Request, Start };
    enum class Fault {
        Tampered,
        ReleaseGone,
        ProgramGone,
        ProgramIsAFolder,
        FolderLocked,
        NoRoom,
        RenameRefused,
        RenameFails
    };
    struct FaultCase {
        Fault fault;
        const char* name;
        std::optional<std::string> cause;
    };
    const std::pair<When, const char*> whens[] = {
        {When::Quit, "at quit"}, {When::Request, "on request"}, {When::Start, "at start"}};
    const FaultCase faults[] = {
        {Fault::Tampered, "the release changed since the download", "signature"},
        {Fault::ReleaseGone, "the release was removed since the download", "release"},
        {Fault::ProgramGone, "the program was removed since the download", "programMissing"},
        {Fault::ProgramIsAFolder, "a folder took the program's place since the download",
         "programLocked"},
        {Fault::FolderLocked, "the program's folder was locked since the download",
         locked_program_folder_cause()},
        {Fault::NoRoom, "no room for the new program beside the old one", "space"},
        // As for a program made immutable (chattr +i) since the download.
        {Fault::RenameRefused, "the rename is refused", "programLocked"},
        {Fault::RenameFails, "the rename fails", std::nullopt},
    };
    for (const auto& [when, when_name] : whens) {
        for (const auto& [fault, fault_name, cause] : faults) {
            SCOPED_TRACE(std::string(fault_name) + ", " + when_name);
            UpdaterRig rig;
            std::atomic<bool> staged_left{false};
            auto failed_rename = [&](int code, updater::Subject subject) {
                rig.commit = [&staged_left, code, subject](const fs::path& staged,
                                                           const fs::path&) {
                    staged_left.store(fs::exists(staged));
                    return std::expected<void, updater::InstallError>(std::unexpected(
                        updater::InstallError{"replacing the program: refused", code, subject}));
                };
            };
            auto fail = [&] {
                switch (fault) {
                    case Fault::Tampered:
                        write_file(rig.dir.path / "data" / "updates" / "release", "tampered");
                        break;
                    case Fault::ReleaseGone:
                        fs::remove(rig.dir.path / "data" / "updates" / "release");
                        break;
                    case Fault::ProgramGone:
                        fs::remove(rig.program);
                        break;
                    case Fault::ProgramIsAFolder:
                        fs::remove(rig.program);
                        fs::create_directory(rig.program);
                        break;
                    case Fault::FolderLocked:
                        lock_program_folder(rig);
                        break;
                    case Fault::NoRoom:
                        rig.stage = [](const fs::path&, const fs::path&) {
                            return std::expected<fs::path, updater::InstallError>(std::unexpected(
                                updater::InstallError{"writing the new program: disk full", ENOSPC,
                                                      updater::Subject::Folder}));
                        };
                        break;
                    case Fault::RenameRefused:
                        failed_rename(EPERM, updater::Subject::Program);
                        break;
                    case Fault::RenameFails:
                        failed_rename(EIO, updater::Subject::Program);
                        break;
                }
            };
            if (when == When::Start) {
                rig.on_sleep = fail;  // the countdown
                rig.make();
                rig.run_check();
            } else {
                with_pending(rig);
                fail();
                // The user joined voice since.
                rig.core->voice = client_core::VoiceConnection::Connected;
                if (when == When::Quit) {
                    quit(rig.h.app);
                    ASSERT_TRUE(eventually([&] { return rig.h.desktop.exits.load() == 1; }));
                } else {
                    commands::Router router(rig.h.app, commands::all_commands());
                    EXPECT_EQ(command(router, "install_update"), commands::Reply::null());
                }
            }
            const auto seen = rig.statuses();
            ASSERT_GE(seen.size(), 2u);
            EXPECT_EQ(seen[seen.size() - 2], status_json("installing", "0.2.0"));
            EXPECT_EQ(seen.back(), failure_json("install", cause));
            const bool program_left = fault != Fault::ProgramGone;
            EXPECT_EQ(fs::exists(rig.program), program_left);
            if (program_left && fault != Fault::ProgramIsAFolder) {
                EXPECT_EQ(read_file(rig.program), "the old program");
            }
            EXPECT_EQ(rig.restarts.load(), 0);
            EXPECT_FALSE(fs::exists(rig.dir.path / "data" / "updates" / "release"));
            if (fault == Fault::RenameRefused || fault == Fault::RenameFails) {
                EXPECT_TRUE(staged_left.load());
            }
            // Nothing of the new program is left beside the old one.
            EXPECT_EQ(std::distance(fs::directory_iterator(rig.dir.path), fs::directory_iterator()),
                      program_left ? 2 : 1);
            if (when == When::Quit) continue;
            // The session was never touched.
            EXPECT_EQ(rig.h.desktop.exits.load(), 0);
            EXPECT_EQ(rig.core->shutdowns.load(), 0);
            EXPECT_TRUE(rig.core->signed_in.load());
            // The program is still the user's to quit.
            quit(rig.h.app);
            EXPECT_TRUE(eventually([&] { return rig.h.desktop.exits.load() == 1; }));
            EXPECT_FALSE(rig.core->signed_in.load());
        }
    }
}

// Copies of a new program that an installation cut short left beside the installed one go at
// start; other files there stay.
TEST(UpdaterInstall, StartRemovesTheCopiesAnInterruptedInstallationLeft) {
    UpdaterRig rig;
    const fs::path left[] = {rig.dir.path / ".kestro.update-a1B2c3",
                             rig.dir.path / ".kestro.update-ZZZZZZ"};
    const fs::path kept[] = {rig.dir.path / ".kestro.update-a1B2c",  // not a name of ours
                             rig.dir.path / ".kestro.update-a1B2c3d",
                             rig.dir.path / ".other.update-a1B2c3", rig.dir.path / "notes.txt"};
    for (const auto& p : left) write_file(p, "half a program");
    for (const auto& p : kept) write_file(p, "something else");
    auto env = rig.env();
    env.sleep = nullptr;  // the first check waits its real delay: none runs in this test
    updater::start(rig.h.app, std::move(env));
    EXPECT_TRUE(eventually([&] { return !fs::exists(left[0]) && !fs::exists(left[1]); }));
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(read_file(rig.program), "the old program");
}

}  // namespace
}  // namespace kestro_desktop
