// What only a store with its catalog in PostgreSQL does: the connection
// string it records, what it refuses before anything is made, and a writer
// whose connection to the server drops. Skipped unless PIPELINESETUP_TEST_PG
// names a test server.

#include <libpq-fe.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LocalFixture.h"

#include "platform/local/Config.h"
#include "platform/local/Jobs.h"
#include "platform/local/Maintenance.h"
#include "platform/local/StoreSession.h"

namespace fs = std::filesystem;
using localplatform::Access;
using localplatform::StoreError;

namespace {

std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs sql on the test server; its first value.
std::string query(const std::string& sql) {
    PGconn* db = PQconnectdb(testServer().c_str());
    EXPECT_EQ(PQstatus(db), CONNECTION_OK) << PQerrorMessage(db);
    PGresult* result = PQexec(db, sql.c_str());
    EXPECT_TRUE(PQresultStatus(result) == PGRES_TUPLES_OK ||
                PQresultStatus(result) == PGRES_COMMAND_OK)
        << PQerrorMessage(db);
    const std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                                  ? PQgetvalue(result, 0, 0)
                                  : "";
    PQclear(result);
    PQfinish(db);
    return value;
}

}  // namespace

class LocalPostgresStoreTest : public LocalPlatformTest {
protected:
    void SetUp() override {
        if (testServer().empty()) GTEST_SKIP() << "PIPELINESETUP_TEST_PG names no test server";
        LocalPlatformTest::SetUp();  // a SQLite store, or one on the server
        if (IsSkipped()) return;
        localplatform::closeStore();
        config.storeDir = dir() + "/shared";
        config.catalog = testServer();
    }

    // The kind of what opening a new store at dir() + "/" + name throws.
    StoreError::Kind refusal(const std::string& name, const std::string& catalog,
                             std::string* what) {
        localplatform::Config other = config;
        other.storeDir = dir() + "/" + name;
        other.catalog = catalog;
        try {
            localplatform::openStore(other, Access::ReadWrite, true);
        } catch (const StoreError& error) {
            *what = error.what();
            return error.kind();
        }
        ADD_FAILURE() << "the store at " << other.storeDir << " was made";
        return StoreError::Kind::Failed;
    }
};

TEST_F(LocalPostgresStoreTest, TheCatalogNamedAtCreationIsRecordedAndUsedByEveryLaterOpening) {
    localplatform::openStore(config, Access::ReadWrite, true);
    const ArchiveFileId_t id = backup("shared data");
    localplatform::completeJob(config.jobId);
    localplatform::closeStore();
    const std::string ini = fileText(config.storeDir + "/store.ini");
    EXPECT_NE(ini.find("\ncatalog=" + testServer() + "\n"), std::string::npos) << ini;
    EXPECT_FALSE(fs::exists(config.storeDir + "/catalog.db"));
    EXPECT_FALSE(fs::exists(config.storeDir + "/jobs/" + std::to_string(config.jobId) + ".lock"));
    const std::string schema = "pipelinesetup_store_" + std::to_string(id.trellanId);
    EXPECT_EQ(query("SELECT max(version) FROM " + schema + ".schema_version"), "1");
    EXPECT_EQ(query("SELECT state FROM " + schema +
                    ".archive_files WHERE afile_id = " + std::to_string(id.afileId)),
              "closed");

    // Later openings need not name it, also with another one in the
    // environment; naming another is refused.
    config.catalog.clear();
    const char* environment = std::getenv("PIPELINE_CATALOG");
    const std::string saved = environment ? environment : "";
    ::setenv("PIPELINE_CATALOG", "host=/nowhere dbname=other", 1);
    localplatform::openStore(config, Access::ReadOnly, false);
    EXPECT_EQ(state(id), "closed");
    localplatform::closeStore();
    config.catalog = testServer() + " application_name=other";
    try {
        localplatform::openStore(config, Access::ReadWrite, false);
        ADD_FAILURE() << "another catalog was taken";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreError::Kind::Unusable);
        EXPECT_NE(std::string(error.what())
                      .find("keeps its catalog at the connection string in its "
                            "store.ini, not at the one given"),
                  std::string::npos)
            << error.what();
    }
    if (saved.empty())
        ::unsetenv("PIPELINE_CATALOG");
    else
        ::setenv("PIPELINE_CATALOG", saved.c_str(), 1);
}

TEST_F(LocalPostgresStoreTest, APasswordABadStringOrAServerDownIsRefusedBeforeAnythingIsMade) {
    std::string what;
    EXPECT_EQ(refusal("pw", testServer() + " password=hunter2", &what), StoreError::Kind::Unusable);
    EXPECT_NE(what.find("holds a password"), std::string::npos) << what;
    EXPECT_NE(what.find("PGPASSWORD"), std::string::npos) << what;
    EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
    EXPECT_EQ(refusal("uri", "postgresql://user:hunter2@localhost/db", &what),
              StoreError::Kind::Unusable);
    EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
    EXPECT_EQ(refusal("bad", "postgresql://%zz", &what), StoreError::Kind::Unusable);
    EXPECT_EQ(refusal("nodb", testServer() + " dbname=no_such_database", &what),
              StoreError::Kind::Unusable);
    EXPECT_NE(what.find("no_such_database"), std::string::npos) << what;
    EXPECT_EQ(refusal("down", "host=" + dir() + "/no-server dbname=postgres", &what),
              StoreError::Kind::Unreachable);
    EXPECT_NE(what.find("does not answer"), std::string::npos) << what;
    for (const char* name : {"pw", "uri", "bad", "nodb", "down"}) {
        EXPECT_FALSE(fs::exists(dir() + "/" + name)) << name;
    }
}

TEST_F(LocalPostgresStoreTest, AWriterWhoseConnectionDropsNeverCompletesAndCleanupSettlesIt) {
    config.physicalMachine = "host-under-test";
    localplatform::openStore(config, Access::ReadWrite, true);
    localplatform::beginJob(config.jobId);
    const ArchiveFileId_t id = backup("lost");
    const std::string session =
        "pipelinesetup job " + std::to_string(config.jobId) + " on host-under-test";
    EXPECT_EQ(localplatform::listJobs().back().writerAlive, true);
    EXPECT_EQ(localplatform::cleanup().removed.size(), 0u);

    EXPECT_EQ(query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                    "application_name = '" +
                    session + "'"),
              "1");
    try {
        localplatform::completeJob(config.jobId);
        ADD_FAILURE() << "a job whose lock was lost completed";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreError::Kind::Unreachable);
        EXPECT_NE(std::string(error.what()).find("lost its liveness lock"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(
        fs::exists(config.storeDir + "/jobs/" + std::to_string(config.jobId) + ".complete"));
    EXPECT_FALSE(localplatform::listJobs().back().writerAlive);
    const auto cleaned = localplatform::cleanup();
    ASSERT_EQ(cleaned.removed.size(), 1u);
    EXPECT_EQ(cleaned.removed[0].afileId, id.afileId);
    EXPECT_EQ(state(id), "none");
    EXPECT_EQ(localplatform::listJobs().back().state, "failed");
}

// A catalog put back from a dump taken before later jobs knows neither
// their files nor the ids they took: new files skip every id whose file is
// in files/, and leave those files as they were.
TEST_F(LocalPostgresStoreTest, ACatalogRestoredFromAnOlderDumpNeverGivesAnIdTwice) {
    localplatform::openStore(config, Access::ReadWrite, true);
    const ArchiveFileId_t first = backup("before the dump");
    localplatform::completeJob(config.jobId);
    const std::string schema = "pipelinesetup_store_" + std::to_string(first.trellanId);
    for (const char* table : {"archive_files", "jobs", "store"}) {
        query("CREATE TABLE " + schema + ".dump_" + table + " AS SELECT * FROM " + schema + "." +
              table);
    }
    useJob(config.jobId + 1);
    const ArchiveFileId_t second = backup("after the dump");
    const ArchiveFileId_t third = backup("after the dump too");
    localplatform::completeJob(config.jobId);
    localplatform::closeStore();
    for (const char* table : {"archive_files", "jobs", "store"}) {
        query("TRUNCATE " + schema + "." + table);
        query("INSERT INTO " + schema + "." + table + " SELECT * FROM " + schema + ".dump_" +
              table);
    }

    localplatform::openStore(config, Access::ReadWrite, false);
    useJob(config.jobId + 1);
    const ArchiveFileId_t fresh = backup("new");
    localplatform::completeJob(config.jobId);
    EXPECT_EQ(first.afileId, 1u);
    EXPECT_EQ(third.afileId, second.afileId + 1);
    EXPECT_GT(fresh.afileId, third.afileId);
    const std::string files = config.storeDir + "/files/";
    EXPECT_EQ(contentsOf(files + std::to_string(second.afileId) + ".arch"), "after the dump");
    EXPECT_EQ(contentsOf(files + std::to_string(third.afileId) + ".arch"), "after the dump too");
    EXPECT_EQ(contentsOf(files + std::to_string(fresh.afileId) + ".arch"), "new");
    // The files the dump does not know are what check reports.
    const auto found = localplatform::check(false).problems;
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& problem) {
        return problem == files + std::to_string(second.afileId) + ".arch is not in the catalog";
    })) << found.size();
}
