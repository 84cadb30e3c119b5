/*
 * Exercises an embedded document store through its own calls: queries, writes, read preconditions,
 * watches, access rules, batches named by a client, and durability. Most tests share a fixture
 * with an in-memory database, open rules and a clock moved by hand; those about reopening use a
 * file in a temporary directory. Small builders make the writes, which go through commit and are
 * then checked by reading documents back or by comparing query results in order. Where a call
 * takes a user, std::nullopt stands for nobody signed in. Many tests are tables of named cases run
 * over one stored state, so the order of the commits before them matters.
 */
#include "backend/embedded/server/embedded_document_server.h"

#include "backend/api/backend_error.h"
#include "backend/api/deep_values.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_write.h"
#include "backend/embedded/open_test_rules.h"
#include "backend/embedded/shared/sqlite_database.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>

namespace trevix {
namespace document_server_test {

// The data is moved into the write, and the field updates stay empty because a set carries a whole
// map. With the default mode the map replaces the stored document; with SetMode::Merge, fields it
// does not name survive.
DocumentWrite setWrite(const std::string& path, DocumentData data,
                       SetMode mode = SetMode::Overwrite) {
  return DocumentWrite{
      DocumentWrite::Kind::Set, DocumentReference(path), mode, std::move(data), {}};
}

// Changes travel as pairs of field path and value, so the document data stays empty. The aggregate
// is filled by position, which is why a mode has to be given to reach the updates.
DocumentWrite updateWrite(const std::string& path, FieldUpdates updates) {
  return DocumentWrite{DocumentWrite::Kind::Update,
                       DocumentReference(path),
                       SetMode::Overwrite,
                       {},
                       std::move(updates)};
}

DocumentWrite deleteWrite(const std::string& path) {
  return DocumentWrite{
      DocumentWrite::Kind::Delete, DocumentReference(path), SetMode::Overwrite, {}, {}};
}

// Small arguments such as at(10) and at(11) give instants one microsecond apart, which lets the
// query cases check that ordering and cursors keep full microsecond precision.
Instant at(std::int64_t us) {
  return Instant::fromMicrosecondsSinceEpoch(us);
}

// A fresh server for every test, since GoogleTest builds a new fixture object each time and the
// database lives in memory. Tests that need stricter rules add them on top of the open ones.
class DocumentServerTest : public ::testing::Test {
 protected:
  DocumentServerTest() { test::addOpenRules(server.rules()); }

  // Replaces the whole document, with no preconditions and no user. A second put on the same path
  // therefore drops fields the new data lacks, which several tests use to move a document on
  // behind a reader's back.
  void put(const std::string& path, DocumentData data) {
    server.commit({setWrite(path, std::move(data))}, {}, std::nullopt);
  }

  // Keeps the order the server answered in, so comparing with a list checks ordering as well as
  // membership. The parent path is dropped, which is enough for queries within one collection but
  // not for collection groups.
  std::vector<std::string> ids(const Query& query) {
    std::vector<std::string> out;
    for (const auto& document : server.runQuery(query, std::nullopt)) {
      out.push_back(DocumentReference(document.path).id());
    }
    return out;
  }

  // Declared before the server because members are built in order of declaration and destroyed in
  // reverse: the server takes the clock in its constructor and must not outlive it.
  ManualClock clock{at(1'800'000'000'000'000)};
  EmbeddedDocumentServer server{":memory:", clock};
};

TEST_F(DocumentServerTest, QueriesFilterOrderAndLimit) {
  const CollectionReference tickets("ostrel/v2/organizations/o/projects/p/tickets");
  struct Row {
    const char* id;
    DocumentData data;
  };
  // The rows differ where the rules are subtle. Ranks are 3, 1, 2.5, 2, missing and a string, so
  // integers, reals and text meet in one ordering; t2 and t3 share an updatedAt, so the id has to
  // break the tie; t6 holds an explicit null state, which is not the same as a missing field.
  const std::vector<Row> rows = {
      {"t1",
       {{"state", "queued"},
        {"rank", 3},
        {"labels", BackendValue::List{"ui", "bug"}},
        {"updatedAt", at(10)}}},
      {"t2",
       {{"state", "running"},
        {"rank", 1},
        {"labels", BackendValue::List{"bug"}},
        {"updatedAt", at(11)}}},
      {"t3",
       {{"state", "queued"},
        {"rank", 2.5},
        {"labels", BackendValue::List{}},
        {"updatedAt", at(11)}}},
      {"t4", {{"state", "done"}, {"rank", 2}, {"updatedAt", at(12)}}},
      {"t5", {{"state", "queued"}, {"updatedAt", at(13)}}},
      {"t6", {{"state", BackendValue()}, {"rank", "high"}, {"updatedAt", at(9)}}},
  };
  for (const auto& row : rows) put(tickets.document(row.id).path(), row.data);
  // A document of another collection with the same id must never show.
  put("ostrel/v2/organizations/o/projects/q/tickets/t1", {{"state", "queued"}, {"rank", 0}});

  const Query all(tickets);
  using Op = FilterOperator;
  // The expected ids are in the order the query must return them. An inequality orders by its own
  // field: not equal to 2 leaves ranks 1, 2.5, 3 and "high", hence t2, t3, t1, t6, while t5 drops
  // out for having no rank. A range against a number stays among numbers, so "high" is absent from
  // greater than 2 although it sorts after every number.
  struct Case {
    const char* name;
    Query query;
    std::vector<std::string> expected;
  };
  // By updatedAt the rows run t6, t1, t2, t3, t4, t5. The last two are t4 and t5, still ascending.
  // A cursor at 11 alone skips both t2 and t3, while one at 11 and "t2" skips just t2. In a
  // descending order the id descends too, so after 11 and "t3" come t2, t1 and t6. In the or of
  // groups, t4, t3 and t1 follow their ranks 2, 2.5 and 3, as one branch holds an inequality on
  // rank.
  const std::vector<Case> cases = {
      {"all by id", all, {"t1", "t2", "t3", "t4", "t5", "t6"}},
      {"equal", all.where("state", Op::Equal, "queued"), {"t1", "t3", "t5"}},
      {"equal null", all.where("state", Op::Equal, BackendValue()), {"t6"}},
      {"not equal excludes missing", all.where("rank", Op::NotEqual, 2), {"t2", "t3", "t1", "t6"}},
      {"in", all.where("state", Op::In, BackendValue::List{"done", "running"}), {"t2", "t4"}},
      {"not in orders by its field",
       all.where("state", Op::NotIn, BackendValue::List{"queued"}),
       {"t4", "t2"}},
      {"array contains", all.where("labels", Op::ArrayContains, "bug"), {"t1", "t2"}},
      {"array contains any",
       all.where("labels", Op::ArrayContainsAny, BackendValue::List{"ui", "none"}),
       {"t1"}},
      {"less than stays in numbers", all.where("rank", Op::LessThan, 3), {"t2", "t4", "t3"}},
      {"at most", all.where("rank", Op::LessThanOrEqual, 2), {"t2", "t4"}},
      {"greater than", all.where("rank", Op::GreaterThan, 2), {"t3", "t1"}},
      {"at least real", all.where("rank", Op::GreaterThanOrEqual, 2.5), {"t3", "t1"}},
      {"order excludes missing field", all.orderBy("rank"), {"t2", "t4", "t3", "t1", "t6"}},
      {"order descending", all.orderBy("rank", Direction::Descending).limit(2), {"t6", "t1"}},
      {"second key excludes missing field",
       all.orderBy("updatedAt", Direction::Descending).orderBy("rank").limit(3),
       {"t4", "t2", "t3"}},
      {"ties by id", all.orderBy("updatedAt").where("updatedAt", Op::Equal, at(11)), {"t2", "t3"}},
      {"document id descending",
       all.orderBy(FieldPath::documentId(), Direction::Descending).limit(2),
       {"t6", "t5"}},
      {"document id in",
       all.where(FieldPath::documentId(), Op::In, BackendValue::List{"t4", "t2", "zz"}),
       {"t2", "t4"}},
      {"filtered ordered limited",
       all.where("state", Op::Equal, "queued").orderBy("updatedAt", Direction::Descending).limit(2),
       {"t5", "t3"}},
      {"limit to last", all.orderBy("updatedAt").limitToLast(2), {"t4", "t5"}},
      {"limit to last with ties",
       all.orderBy("updatedAt").limitToLast(4),
       {"t2", "t3", "t4", "t5"}},
      {"start after values",
       all.orderBy("updatedAt").orderBy(FieldPath::documentId()).startAfter({at(11), "t2"}),
       {"t3", "t4", "t5"}},
      {"start after value prefix skips ties",
       all.orderBy("updatedAt").startAfter({at(11)}),
       {"t4", "t5"}},
      {"start after microsecond", all.orderBy("updatedAt").startAfter({at(10)}).limit(1), {"t2"}},
      {"start after descending",
       all.orderBy("updatedAt", Direction::Descending).startAfter({at(11), "t3"}),
       {"t2", "t1", "t6"}},
      {"or of and groups",
       all.whereAnyOf({{FieldFilter{FieldPath::fromDotted("state"), Op::Equal, "done"}},
                       {FieldFilter{FieldPath::fromDotted("state"), Op::Equal, "queued"},
                        FieldFilter{FieldPath::fromDotted("rank"), Op::GreaterThan, 2}}}),
       {"t4", "t3", "t1"}},
      {"or ordered limited",
       all.whereAnyOf({{FieldFilter{FieldPath::fromDotted("state"), Op::Equal, "done"}},
                       {FieldFilter{FieldPath::fromDotted("state"), Op::Equal, "running"}}})
           .orderBy("updatedAt", Direction::Descending)
           .limit(1),
       {"t4"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing cases, each
  // under its name.
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.expected) << c.name;
}

TEST_F(DocumentServerTest, CollectionGroupsSpanParentsAndCursorsTakeDocuments) {
  // Queries across parents are granted by collection id through a group rule, apart from the rules
  // that match a full path.
  server.rules().addGroupRule("members", [](const AccessRequest&) { return true; });
  put("ostrel/v2/organizations/a/members/m1", {{"role", "owner"}});
  put("ostrel/v2/organizations/b/members/m1", {{"role", "owner"}});
  put("ostrel/v2/organizations/b/members/m2", {{"role", "member"}});
  // The same role under another collection id: it must stay out of the group, just as m2 is left
  // out by its role.
  put("ostrel/v2/organizations/b/other/m3", {{"role", "owner"}});

  const auto group =
      Query::collectionGroup("members").where("role", FilterOperator::Equal, "owner");
  std::vector<std::string> paths;
  for (const auto& document : server.runQuery(group, std::nullopt)) paths.push_back(document.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"ostrel/v2/organizations/a/members/m1",
                                             "ostrel/v2/organizations/b/members/m1"}));

  // Both m1 documents share an id, so the cursor can tell them apart by full path alone. After
  // organization a's m1, two of the three members remain: m1 and m2 of organization b.
  const auto first = server.getDocument("ostrel/v2/organizations/a/members/m1", std::nullopt);
  const DocumentSnapshot cursor(DocumentReference(first.path), first.data, {});
  const auto rest =
      server.runQuery(Query::collectionGroup("members").startAfter(cursor), std::nullopt);
  // An assertion rather than an expectation, because the next line indexes into the result and
  // would read past the end of an empty one.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].path, "ostrel/v2/organizations/b/members/m1");
}

TEST_F(DocumentServerTest, WritesMergeUpdateDeleteAndStampTheServerTime) {
  const std::string path = "c/d";
  server.commit(
      {setWrite(path, {{"a", 1}, {"m", BackendValue(BackendValue::Map{{"x", 1}, {"y", 2}})}})}, {},
      std::nullopt);
  // A merge goes down into nested maps. The stored m has x 1 and y 2; the write deletes y and adds
  // z 3, leaving x 1 and z 3, and the unnamed field a stays. The timestamp placeholder becomes the
  // server clock's time, which can be compared exactly because the manual clock stands still.
  server.commit(
      {setWrite(
          path,
          {{"m", BackendValue(BackendValue::Map{{"y", BackendValue::deleteField()}, {"z", 3}})},
           {"at", BackendValue::serverTimestamp()}},
          SetMode::Merge)},
      {}, std::nullopt);
  auto stored = server.getDocument(path, std::nullopt);
  EXPECT_EQ(*stored.data,
            (DocumentData{{"a", 1},
                          {"at", clock.now()},
                          {"m", BackendValue(BackendValue::Map{{"x", 1}, {"z", 3}})}}));

  // Updates address single fields by dotted path: removing m.x leaves z alone in m, n.deep creates
  // the map n that was not there, and a null is stored as a value rather than taken as a removal.
  server.commit({updateWrite(path, {{FieldPath::fromDotted("m.x"), BackendValue::deleteField()},
                                    {FieldPath::fromDotted("n.deep"), true},
                                    {FieldPath::fromDotted("a"), BackendValue()}})},
                {}, std::nullopt);
  stored = server.getDocument(path, std::nullopt);
  EXPECT_EQ(stored.data->at("m"), BackendValue(BackendValue::Map{{"z", 3}}));
  EXPECT_EQ(stored.data->at("n"), BackendValue(BackendValue::Map{{"deep", true}}));
  EXPECT_TRUE(stored.data->at("a").isNull());

  // An update needs an existing document, unlike a set, which creates one. Other tests use this
  // same failure to make a batch fail on its last write.
  EXPECT_THAT(
      [&] {
        server.commit({updateWrite("c/missing", {{FieldPath::fromDotted("a"), 1}})}, {},
                      std::nullopt);
      },
      test::ThrowsCode<BackendError>("not-found"));
  // A delete marker has a meaning in a merge or an update; an overwriting set has no earlier field
  // to remove, so it is refused.
  EXPECT_THROW(
      server.commit({setWrite("c/e", {{"x", BackendValue::deleteField()}})}, {}, std::nullopt),
      BackendError);

  server.commit({deleteWrite(path)}, {}, std::nullopt);
  // Reading an absent document does not throw: it answers with empty data. The query that follows
  // looks for a null a, the value the document held last, so an index entry surviving the deletion
  // would have a chance to show.
  EXPECT_FALSE(server.getDocument(path, std::nullopt).data);
  EXPECT_TRUE(ids(Query(CollectionReference("c")).where("a", FilterOperator::Equal, BackendValue()))
                  .empty());
}

// Depth is checked before anything recursive touches a write: 20 levels pass, 21 fail, and a
// document nested 100,000 deep is refused without harm to the server.
TEST_F(DocumentServerTest, DeepDocumentsAreRefusedBeforeAnythingTouchesThem) {
  const std::string path = "ostrel/v2/items/deep";
  const auto fieldPath = [](std::size_t steps) {
    std::vector<std::string> segments(steps, "n");
    return FieldPath(std::move(segments));
  };
  // Writes are made when they are tried, and moved: copying a deep value recurses.
  struct Case {
    // The write is a function so that nothing deep exists until its case runs. The code is the
    // expected error, or "no error" for a write that must be accepted.
    const char* what;
    std::function<DocumentWrite()> write;
    const char* code;
  };
  // The first case also creates the document that the later updates need; without it they would
  // fail with not-found instead of being judged by their depth.
  const Case cases[] = {
      {"a set 20 deep", [&] { return setWrite(path, test::nestedDocument(20)); }, "no error"},
      {"a set 21 deep", [&] { return setWrite(path, test::nestedDocument(21)); },
       "invalid-argument"},
      {"a merge 21 deep", [&] { return setWrite(path, test::nestedDocument(21), SetMode::Merge); },
       "invalid-argument"},
      // A path of k fields reaches a scalar k - 1 maps deep.
      {"an update 20 deep by its path",
       [&] {
         return updateWrite(path, {{fieldPath(21), 1}});
       },
       "no error"},
      {"an update 21 deep by its path",
       [&] {
         return updateWrite(path, {{fieldPath(22), 1}});
       },
       "invalid-argument"},
      {"an update 21 deep by path and value",
       [&] {
         FieldUpdates updates;
         // Two path fields put the value one map deep, and its own 20 levels bring the total to
         // 21. Neither part is too deep alone, so the limit has to be checked on their sum.
         updates.emplace_back(fieldPath(2), test::nestedMaps(20));
         return updateWrite(path, std::move(updates));
       },
       "invalid-argument"},
      {"a set 100,000 deep", [&] { return setWrite(path, test::nestedDocument(100'000)); },
       "invalid-argument"},
  };
  for (const Case& current : cases) {
    SCOPED_TRACE(current.what);
    // The write is pushed in as a temporary, which moves it. A braced list would copy its
    // elements, and copying the value nested 100,000 deep recurses that far.
    std::vector<DocumentWrite> writes;
    writes.push_back(current.write());
    if (current.code == std::string("no error")) {
      EXPECT_NO_THROW(server.commit(writes, {}, std::nullopt));
    } else {
      EXPECT_THAT([&] { server.commit(writes, {}, std::nullopt); },
                  test::ThrowsCode<BackendError>(current.code));
    }
  }
  // The server still answers after the refusals, and the document from the accepted writes is
  // still in place.
  EXPECT_TRUE(server.getDocument(path, std::nullopt).data);
}

TEST_F(DocumentServerTest, BatchesAreAllOrNothing) {
  put("c/a", {{"v", 1}});
  // The two sets are valid and come first; the update of a missing document fails after them. Both
  // must be undone: c/a keeps 1, c/b does not appear, and the query for 2 shows the index was
  // rolled back along with the documents.
  EXPECT_THROW(server.commit({setWrite("c/a", {{"v", 2}}), setWrite("c/b", {{"v", 2}}),
                              updateWrite("c/missing", {{FieldPath::fromDotted("v"), 2}})},
                             {}, std::nullopt),
               BackendError);
  EXPECT_EQ(server.getDocument("c/a", std::nullopt).data->at("v"), BackendValue(1));
  EXPECT_FALSE(server.getDocument("c/b", std::nullopt).data);
  EXPECT_EQ(ids(Query(CollectionReference("c")).where("v", FilterOperator::Equal, 2)),
            std::vector<std::string>{});
}

// A rewrite keeps some of a document's index rows, drops some and adds others; every query
// sees exactly the new state, a neighbour with the same values keeps its rows, and a batch that
// fails leaves the index as it was.
TEST_F(DocumentServerTest, RewritesKeepTheIndexExactlyInStepWithTheDocument) {
  const auto list = [](std::initializer_list<BackendValue> values) {
    return BackendValue(BackendValue::List(values));
  };
  // The list holds q twice, and the rewrite below holds it once while doubling s. That covers an
  // element whose count changes although its presence does not.
  put("c/a", {{"keep", 1},
              {"gone", "x"},
              {"tags", list({"p", "q", "q", "r"})},
              {"m", BackendValue(BackendValue::Map{{"k", 1}, {"old", 2}})}});
  // Shares keep, gone and q with c/a, so removing index rows by value without regard to the
  // document would show up as c/b missing from a query.
  put("c/b", {{"keep", 1}, {"gone", "x"}, {"tags", list({"q"})}});
  server.commit({setWrite("c/a", {{"keep", 1},
                                  {"came", "y"},
                                  {"tags", list({"q", "r", "s", "s"})},
                                  {"m", BackendValue(BackendValue::Map{{"k", 1}, {"new", 3}})}})},
                {}, std::nullopt);

  const Query all(CollectionReference("c"));
  using Op = FilterOperator;
  // One table for two moments: it runs after the rewrite and again after a failed batch, which has
  // to leave the same answers.
  struct Case {
    const char* name;
    Query query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"kept field", all.where("keep", Op::Equal, 1), {"a", "b"}},
      {"dropped field", all.where("gone", Op::Equal, "x"), {"b"}},
      {"added field", all.where("came", Op::Equal, "y"), {"a"}},
      {"dropped element", all.where("tags", Op::ArrayContains, "p"), {}},
      {"element kept once held twice", all.where("tags", Op::ArrayContains, "q"), {"a", "b"}},
      {"kept element", all.where("tags", Op::ArrayContains, "r"), {"a"}},
      {"added element held twice", all.where("tags", Op::ArrayContains, "s"), {"a"}},
      {"whole list, new", all.where("tags", Op::Equal, list({"q", "r", "s", "s"})), {"a"}},
      {"whole list, old", all.where("tags", Op::Equal, list({"p", "q", "q", "r"})), {}},
      {"kept nested field", all.where("m.k", Op::Equal, 1), {"a"}},
      {"dropped nested field", all.where("m.old", Op::Equal, 2), {}},
      {"added nested field", all.where("m.new", Op::Equal, 3), {"a"}},
      {"ordered by a kept field", all.orderBy("keep", Direction::Descending), {"b", "a"}},
      {"ordered by a dropped field", all.orderBy("gone"), {"b"}},
      {"joined equality", all.where("keep", Op::Equal, 1).where("tags", Op::ArrayContains, "s"),
       {"a"}},
  };
  const auto expectCases = [&](const char* when) {
    for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.expected) << when << ": " << c.name;
  };
  expectCases("after the rewrite");
  // Queries check every document they find, so a row left behind would only show as growth:
  // keep, came, tags with q r s, m, m.k and m.new.
  const auto rowsOfA = [&] {
    // Counts the rows straight from the table, since query results cannot reveal leftovers. The
    // statement has to be stepped once before its column can be read.
    auto count = server.database().prepare("SELECT count(*) FROM field_index WHERE path = 'c/a'");
    count.step();
    return count.columnInt64(0);
  };
  // The list takes four rows, one for itself and one for each distinct element, with the doubled s
  // counted once. With keep, came, m, m.k and m.new that makes 4 + 5 = 9.
  EXPECT_EQ(rowsOfA(), 9);

  // The same document rewritten back, in a batch whose last write fails.
  EXPECT_THROW(server.commit({setWrite("c/a", {{"gone", "x"}, {"tags", list({"p"})}}),
                              updateWrite("c/missing", {{FieldPath::fromDotted("v"), 1}})},
                             {}, std::nullopt),
               BackendError);
  expectCases("after a failed batch");
  EXPECT_EQ(rowsOfA(), 9);

  // A field turned from a map into a scalar loses its nested rows; a deletion loses them all.
  server.commit({setWrite("c/a", {{"m", 5}})}, {}, std::nullopt);
  EXPECT_EQ(ids(all.where("m.k", Op::Equal, 1)), std::vector<std::string>{});
  EXPECT_EQ(ids(all.where("m", Op::Equal, 5)), std::vector<std::string>{"a"});
  // The document now has the single scalar m, so the nine rows shrink to one; m.k and m.new must
  // go although m itself is still a field.
  EXPECT_EQ(rowsOfA(), 1);
  server.commit({deleteWrite("c/a")}, {}, std::nullopt);
  EXPECT_EQ(rowsOfA(), 0);
  EXPECT_EQ(ids(all.where("m", Op::Equal, 5)), std::vector<std::string>{});
  // The neighbour still answers for q after everything of c/a is gone.
  EXPECT_EQ(ids(all.where("tags", Op::ArrayContains, "q")), std::vector<std::string>{"b"});
}

TEST_F(DocumentServerTest, ReadPreconditionsAbortWhenTheDocumentMoved) {
  put("c/a", {{"v", 1}});
  // The version noted here is what a transaction would hand back at commit. The put two lines down
  // gives the document a newer one, so the precondition no longer holds.
  const auto read = server.getDocument("c/a", std::nullopt);
  // Absence can be a precondition as well: it is stated as not existing, with version 0, and
  // creating c/b later breaks it.
  const auto missing = server.getDocument("c/b", std::nullopt);
  put("c/a", {{"v", 2}});
  EXPECT_THAT(
      [&] {
        server.commit({setWrite("c/a", {{"v", 3}})}, {{read.path, true, read.version}},
                      std::nullopt);
      },
      test::ThrowsCode<BackendError>("aborted"));
  put("c/b", {{"v", 1}});
  EXPECT_THROW(
      server.commit({setWrite("c/b", {{"v", 3}})}, {{missing.path, false, 0}}, std::nullopt),
      BackendError);
  // The counterpart to the two refusals: with nothing written since this read, the same kind of
  // precondition lets the commit through.
  const auto fresh = server.getDocument("c/a", std::nullopt);
  server.commit({setWrite("c/a", {{"v", 3}})}, {{fresh.path, true, fresh.version}}, std::nullopt);
  EXPECT_EQ(server.getDocument("c/a", std::nullopt).data->at("v"), BackendValue(3));
}

// A watch follows its query through every kind of commit: what it was sent adds up to what a
// fresh query answers, in the same order, whether the server scans again (limits, orderings by
// field) or takes the new members from the commit's own documents.
TEST_F(DocumentServerTest, WatchesAddUpToWhatAFreshQueryAnswers) {
  const CollectionReference c("c");
  const std::vector<Query> queries = {
      Query(c),
      Query(c).where("state", FilterOperator::Equal, "open"),
      Query(c).orderBy(FieldPath::documentId(), Direction::Descending),
      Query(c).orderBy("rank"),
      Query(c).where("state", FilterOperator::Equal, "open").limit(2),
  };
  // Plays the part of a client that knows nothing but the updates it was sent. Membership holds
  // the paths in query order; documents holds the latest data by path, and entries stay there
  // after a document leaves the query.
  struct Follower {
    Query query;
    std::vector<std::string> membership;
    std::map<std::string, std::optional<DocumentData>> documents;
  };
  std::vector<std::unique_ptr<Follower>> followers;
  for (const Query& query : queries) {
    // Held by pointer because the callback keeps the follower's raw address, which must stay valid
    // when the vector grows.
    auto follower = std::make_unique<Follower>(Follower{query, {}, {}});
    const auto take = [raw = follower.get()](WatchUpdate update) {
      for (StoredDocument& document : update.documents) {
        raw->documents[document.path] = std::move(document.data);
      }
      // An update without membership means the set and its order are unchanged, so the old list
      // has to be kept rather than cleared.
      if (update.membership) raw->membership = std::move(*update.membership);
    };
    WatchUpdate initial;
    // The first state comes back through the last argument, so the test feeds it to the same
    // function that takes later updates.
    server.watch(WatchTarget{std::nullopt, query}, std::nullopt, take, {}, initial);
    take(std::move(initial));
    followers.push_back(std::move(follower));
  }
  // Compares against a new run of the same query. Looking up a path the follower was not sent
  // creates an entry without data, which then differs from the stored document and fails the
  // check.
  const auto expectInStep = [&](const std::string& step) {
    for (const auto& follower : followers) {
      const std::vector<StoredDocument> fresh = server.runQuery(follower->query, std::nullopt);
      std::vector<std::string> paths;
      for (const StoredDocument& document : fresh) {
        paths.push_back(document.path);
        EXPECT_EQ(follower->documents[document.path], document.data)
            << step << ": " << document.path;
      }
      EXPECT_EQ(follower->membership, paths) << step;
    }
  };
  const std::optional<std::string> other = "another-user";

  put("c/a", {{"state", "open"}, {"rank", 2}});
  put("c/b", {{"state", "closed"}, {"rank", 1}});
  expectInStep("two documents");
  server.commit({setWrite("c/c", {{"state", "open"}, {"rank", 3}})}, {}, other);
  expectInStep("a write of another client");
  // The callback throws once the writes are made, so c/d must not appear and c/a must not vanish
  // for any follower, the limited query included.
  EXPECT_THROW(server.commitTrusted({setWrite("c/d", {{"state", "open"}, {"rank", 0}}),
                                     deleteWrite("c/a")},
                                    {}, [] { throw backendError(backend_code::kAborted, "no"); }),
               BackendError);
  expectInStep("a transaction that failed after its writes");
  // Read before the put that opens c/b, so its version is out of date when the deletion names it
  // as a precondition.
  const StoredDocument stale = server.getDocument("c/b", std::nullopt);
  put("c/b", {{"state", "open"}, {"rank", 1}});
  EXPECT_THROW(server.commit({deleteWrite("c/b")}, {{stale.path, true, stale.version}}, other),
               BackendError);
  expectInStep("a document that entered the filter, and a transaction that aborted");
  // For the open query limited to two, membership was a, b. Closing a lets c in, a document this
  // commit does not touch, so it cannot be found among the commit's own writes.
  server.commit({updateWrite("c/a", {{FieldPath::fromDotted("state"), BackendValue("closed")}}),
                 setWrite("c/e", {{"state", "open"}, {"rank", -0.0}})},
                {}, other);
  expectInStep("one leaving the filter, one arriving");
  // Deleting c lets the untouched e into the limited query, giving b, e. The other two writes are
  // open and ranked, so they would match if a subcollection or another collection were mistaken
  // for c.
  server.commit({deleteWrite("c/c"), setWrite("c/a/sub/x", {{"state", "open"}, {"rank", 1}}),
                 setWrite("d/x", {{"state", "open"}, {"rank", 1}})},
                {}, std::nullopt);
  expectInStep("a deletion beside documents out of scope");
}

// A document written again is merged over the state it had, and reads as its row reads after a
// reopen: values the stored form changes (-0.0, NaN, references) and a transaction that failed
// after its writes leave nothing else behind.
TEST(DocumentServerFileTest, RewrittenDocumentsReadAsTheirRows) {
  test::TempDir dir;
  ManualClock clock;
  const std::string file = (dir / "backend.sqlite").string();
  const std::vector<BackendValue> values = {
      BackendValue(1.5), BackendValue(-0.0), BackendValue(std::nan("")), BackendValue(7),
      BackendValue(DocumentReference("c/target")), BackendValue(GeoPoint{-0.0, 2}),
      BackendValue(BackendValue::List{BackendValue(-0.0)}),
  };
  // Plain equality is wrong both ways for these values: NaN differs from itself, and -0.0 equals
  // 0.0. The sign bit tells the zeros apart, for a geo point by its latitude and for a list by its
  // first element, which is enough for the one-element list used.
  const auto same = [](const BackendValue& a, const BackendValue& b) {
    if (a.kind() == BackendValue::Kind::Real && b.kind() == BackendValue::Kind::Real) {
      const double x = a.asReal();
      const double y = b.asReal();
      return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    if (a.kind() == BackendValue::Kind::GeoPoint && b.kind() == BackendValue::Kind::GeoPoint) {
      return std::signbit(a.asGeoPoint().latitude) == std::signbit(b.asGeoPoint().latitude) &&
             a == b;
    }
    if (a.kind() == BackendValue::Kind::List && b.kind() == BackendValue::Kind::List) {
      return a.asList().size() == b.asList().size() &&
             std::signbit(a.asList()[0].asReal()) == std::signbit(b.asList()[0].asReal());
    }
    return a == b;
  };
  EmbeddedDocumentServer server(file, clock);
  test::addOpenRules(server.rules());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string path = "c/d" + std::to_string(i);
    server.commit({setWrite(path, {{"v", values[i]}, {"n", 1}})}, {}, std::nullopt);
    // Names n alone, so v has to be carried over from the state the server holds; that is the
    // value compared with the row afterwards.
    server.commit({setWrite(path, {{"n", 2}}, SetMode::Merge)}, {}, std::nullopt);
    // A second server opened on the same file has to read the document from its row, while the
    // first may answer from what it remembers of its own writes. Both must agree on value and
    // version.
    EmbeddedDocumentServer reader(file, clock);
    test::addOpenRules(reader.rules());
    const StoredDocument written = server.getDocument(path, std::nullopt);
    const StoredDocument row = reader.getDocument(path, std::nullopt);
    ASSERT_TRUE(written.data && row.data) << i;
    EXPECT_EQ(written.version, row.version) << i;
    EXPECT_EQ(written.data->at("n"), BackendValue(2)) << i;
    EXPECT_EQ(row.data->at("n"), BackendValue(2)) << i;
    EXPECT_TRUE(same(written.data->at("v"), row.data->at("v"))) << i;
    // The failed transaction would have set n to 3. Reading 2 with the old version shows that
    // neither the data nor the version of the undone write is kept.
    EXPECT_THROW(server.commitTrusted({setWrite(path, {{"n", 3}}, SetMode::Merge)}, {},
                                      [] { throw backendError(backend_code::kAborted, "no"); }),
                 BackendError);
    EXPECT_EQ(server.getDocument(path, std::nullopt).data->at("n"), BackendValue(2)) << i;
    EXPECT_EQ(server.getDocument(path, std::nullopt).version, written.version) << i;
  }
}

// A batch a client named is applied once: the same id again (its answer lost) gets the first
// answer and writes nothing over what came since. Ids are the user's own, and the server keeps
// them for a bounded window: a day, and each user's newest few hundred.
TEST_F(DocumentServerTest, ANamedBatchIsAppliedOnceWithinItsWindow) {
  // Passes the id that names the batch as commit's last argument. Path and field are fixed, so v
  // alone shows whose write came last.
  const auto send = [&](const char* uid, const std::string& id, std::int64_t v) {
    return server.commit({setWrite("c/a", {{"v", v}})}, {}, std::string(uid), id);
  };
  const auto current = [&] { return server.getDocument("c/a", std::nullopt).data->at("v"); };
  const std::vector<StoredDocument> first = send("u1", "batch-1", 1);
  put("c/a", {{"v", 2}});
  // The document holds 2 by now. A repeat that was applied again would put it back to 1; instead
  // the first answer returns with its original version and data, and 2 stays.
  const std::vector<StoredDocument> again = send("u1", "batch-1", 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].version, first[0].version);
  EXPECT_EQ(again[0].data, first[0].data);
  EXPECT_EQ(current(), BackendValue(2));

  // Between runs after the first send and before the repeat. Applied tells whether the repeat
  // counts as a new batch, because the user differs or the id has been forgotten. Moving the clock
  // by exactly the window is already enough to forget it.
  const struct {
    const char* name;
    std::function<void()> between;
    const char* uid;
    bool applied;
  } cases[] = {
      {"the same id of another user", [] {}, "u2", true},
      {"within a day", [&] { clock.advance(EmbeddedDocumentServer::kClientCommitWindow / 2); },
       "u1", false},
      {"past a day", [&] { clock.advance(EmbeddedDocumentServer::kClientCommitWindow); }, "u1",
       true},
      {"past the newest ids the window keeps",
       [&] {
         // Sends as many newer ids as the server keeps for one user, which pushes out the case's
         // own id although the clock has not moved.
         for (std::size_t i = 0; i < EmbeddedDocumentServer::kClientCommitsPerUser; ++i) {
           send("u1", "newer-" + std::to_string(i), 3);
         }
       },
       "u1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table makes the id unique, for example "case-2" for the third case, so
    // no case meets an id remembered from another.
    const std::string id = "case-" + std::to_string(&c - cases);
    send("u1", id, 4);
    c.between();
    // Writes 5 between the two sends, so the final value decides: 4 means the repeat was applied,
    // 5 that it was answered from memory.
    put("c/a", {{"v", 5}});
    send(c.uid, id, 4);
    EXPECT_EQ(current(), BackendValue(c.applied ? 4 : 5));
  }
  // Malformed ids are refused outright instead of being treated as unnamed batches: empty, with a
  // space, with a slash, or 129 characters long.
  for (const std::string& id :
       std::vector<std::string>{"", "has space", "slash/in", std::string(129, 'x')}) {
    EXPECT_THAT([&] { send("u1", id, 6); }, test::ThrowsCode<BackendError>("invalid-argument"))
        << id;
  }
}

TEST_F(DocumentServerTest, RulesGuardPathsAndAccountsBelongToTheirUser) {
  // "An entry may be written once."
  server.rules().add("ledger/{entryId}", [](const AccessRequest& request) {
    // Overwriting an existing entry counts as neither a read nor a create, so the second set is
    // refused like the deletion. The fixture's open rule matches this path too, which means the
    // narrower pattern has to win.
    return request.operation == AccessOperation::Read ||
           request.operation == AccessOperation::Create;
  });
  server.commit({setWrite("ledger/e1", {{"v", 1}})}, {}, std::string("u1"));
  for (const auto& write : {setWrite("ledger/e1", {{"v", 2}}), deleteWrite("ledger/e1")}) {
    EXPECT_THAT([&] { server.commit({write}, {}, std::string("u1")); },
                test::ThrowsCode<BackendError>("permission-denied"));
  }

  // A document below the account, not the account itself: ownership reaches down the tree. Its
  // user reads it, while another user and a caller without a user are both turned away.
  const std::string own = "ostrel/v2/accounts/u1/devices/h1";
  server.commit({setWrite(own, {{"v", 1}})}, {}, std::string("u1"));
  EXPECT_TRUE(server.getDocument(own, std::string("u1")).data);
  EXPECT_THROW(server.getDocument(own, std::string("u2")), BackendError);
  EXPECT_THROW(server.getDocument(own, std::nullopt), BackendError);
  EXPECT_THROW(
      server.commit({setWrite("ostrel/v2/accounts/u1", {{"v", 1}})}, {}, std::string("u2")),
      BackendError);
  // Queries go through the rules as well; otherwise listing the collection would give away what
  // single reads refuse.
  EXPECT_THROW(server.runQuery(Query(CollectionReference("ostrel/v2/accounts/u1/devices")),
                               std::string("u2")),
               BackendError);

  // A trailing rest wildcard may match nothing, leaving an empty string, or several segments
  // joined by slashes, as "d/e" below. A plain wildcard takes exactly one segment, so a/{x} does
  // not match a/1/c.
  EXPECT_EQ(AccessRules::match("a/{x}/c/{rest=**}", "a/1/c"),
            (std::map<std::string, std::string>{{"x", "1"}, {"rest", ""}}));
  EXPECT_EQ(AccessRules::match("a/{x}/c/{rest=**}", "a/1/c/d/e"),
            (std::map<std::string, std::string>{{"x", "1"}, {"rest", "d/e"}}));
  EXPECT_FALSE(AccessRules::match("a/{x}", "a/1/c"));
}

TEST(DocumentServerFileTest, KeepsDocumentsAndVersionsInItsFile) {
  test::TempDir dir;
  ManualClock clock;
  const std::string file = (dir / "backend.sqlite").string();
  std::int64_t version = 0;
  {
    // The inner scope destroys this server before the file is opened again, so what the second one
    // knows comes from the file.
    EmbeddedDocumentServer server(file, clock);
    test::addOpenRules(server.rules());
    server.commit({setWrite("c/a", {{"v", 1}})}, {}, std::nullopt);
    version = server.getDocument("c/a", std::nullopt).version;
  }
  EmbeddedDocumentServer reopened(file, clock);
  test::addOpenRules(reopened.rules());
  EXPECT_EQ(reopened.getDocument("c/a", std::nullopt).data->at("v"), BackendValue(1));
  reopened.commit({setWrite("c/b", {{"v", 1}})}, {}, std::nullopt);
  // Versions go on rising after a reopen. If they started over, a version read earlier could match
  // a different state of a document and let a stale precondition pass.
  EXPECT_GT(reopened.getDocument("c/b", std::nullopt).version, version);
  // Finds one document from before the reopen and one from after, so the index rows are kept in
  // the file too.
  EXPECT_EQ(reopened
                .runQuery(Query(CollectionReference("c")).where("v", FilterOperator::Equal, 1),
                          std::nullopt)
                .size(),
            2u);
}

// Group commit: writes from every path into the server's database count as unsynced until one
// sync, and what was synced is there after a reopen.
TEST(DocumentServerFileTest, DeferredDurabilityTracksEveryWriteUntilOneSync) {
  test::TempDir dir;
  ManualClock clock;
  const std::string file = (dir / "backend.sqlite").string();
  {
    EmbeddedDocumentServer server(file, clock);
    test::addOpenRules(server.rules());
    server.deferDurability();
    // Opening the file and setting up the server does not count as an unsynced write, so the flag
    // starts out false.
    EXPECT_FALSE(server.hasUnsyncedWrites());
    server.commit({setWrite("c/a", {{"v", 1}})}, {}, std::nullopt);
    // Trusted commits take another path into the database and have to be counted too; the single
    // sync below covers both writes.
    server.commitTrusted({setWrite("c/b", {{"v", 2}})}, {});
    EXPECT_TRUE(server.hasUnsyncedWrites());
    server.syncToDisk();
    EXPECT_FALSE(server.hasUnsyncedWrites());
    // Raises the flag again after a sync. No sync follows, yet the deletion is expected after the
    // reopen, since an orderly close keeps it.
    server.commit({deleteWrite("c/a")}, {}, std::nullopt);
    EXPECT_TRUE(server.hasUnsyncedWrites());
  }
  EmbeddedDocumentServer reopened(file, clock);
  test::addOpenRules(reopened.rules());
  EXPECT_FALSE(reopened.getDocument("c/a", std::nullopt).data);
  EXPECT_EQ(reopened.getDocument("c/b", std::nullopt).data->at("v"), BackendValue(2));

  // In memory nothing waits for a disk.
  EmbeddedDocumentServer memory(":memory:", clock);
  test::addOpenRules(memory.rules());
  memory.deferDurability();
  memory.commit({setWrite("c/a", {{"v", 1}})}, {}, std::nullopt);
  EXPECT_FALSE(memory.hasUnsyncedWrites());
}

}  // namespace document_server_test
}  // namespace trevix
