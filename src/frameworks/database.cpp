// Detects: databases and ORMs: Django ORM, SQLAlchemy, PyMongo, Redis,
// Tortoise, MongoEngine, Beanie, asyncpg, Motor, aioredis, aiopg, aiomysql,
// databases.
// Flag `is_database`, record `database_info` (database_record).
// Example:
//   def get_user(db: Session, uid):      -> function_type "crud", crud_type "read",
//       return db.query(User).get(uid)   ->   session_params ["db"]
#include <array>
#include <string>
#include <vector>

#include "common/naming.hpp"
#include "frameworks/record_keys.hpp"
#include "frameworks/sections.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

// ---------------------------------------------------------------- firing

// A decorator name equals or contains one of these.
constexpr auto kDatabaseDecorators = words<NameWord>(
    is("commit_on_success", "commit_manually", "hybrid_property", "hybrid_method", "reconstructor", "synonym"),
    has("transaction", "atomic", "database", "db_", "orm_", "model_", "validates", "session", "connection", "query",
        "migration", "schema"));

// A function name of database work.
constexpr auto kDatabaseNames = words<NameWord>(
    starts("create_", "get_", "update_", "delete_", "save_", "find_", "fetch_", "insert_", "remove_", "upsert_"),
    starts("async_").and_also(
        has("db", "postgresql", "mysql", "redis", "query", "fetch", "insert", "update", "delete", "operations")),
    ends("_create", "_get", "_update", "_delete", "_save", "_find", "_fetch", "_insert", "_remove", "_upsert", "_model",
         "_db", "_query", "_validate", "_transaction", "_session", "_connection"),
    starts("model_", "db_", "query_", "validate_", "migrate_", "transaction_", "session_", "connect_"),
    has("_model_", "_db_", "database", "_query_", "search_", "filter_", "_validate_", "_validation", "_migrate_",
        "migration", "schema", "_transaction_", "atomic", "_session_", "_connect_"),
    is("save", "create", "update", "delete", "get", "find", "fetch", "query", "search", "filter", "validate", "migrate",
       "sync", "backup", "restore"));

// A call or attribute name that touches a database.
constexpr auto kDatabaseCalls =
    words<CallWord>(has(".objects.", "session.", "redis.", "sql", "database", "db.", "conn.", "connection.",
                        "transaction", "migrate", "schema", "table", "index", "constraint", "validate", "clean"),
                    has("async").and_also(has("query", "execute", "fetch", "save", "create", "update", "delete")));

bool body_touches_database(std::span<const BlockStatement> block) {
  return any_statement_name(block, [](std::string_view name) { return kDatabaseCalls.any(name); });
}

// ---------------------------------------------------------------- record state

enum class Trait { crud, query, validation, migration, transaction, model_method, count };

struct DatabaseState {
  std::string_view function_type = "unknown";
  std::string_view crud_type;  // empty: None
  std::string_view detected_orm = "unknown";
  FlagSet<Trait> traits;
  // The kind of transaction, validation and model method; empty: None.
  std::string_view transaction_type, validation_type, model_method_type;
  bool is_async = false;
  std::vector<std::string> model_params, session_params, connection_params, query_params;
  std::vector<std::string> operations, orm_methods, validation_patterns, relationship_patterns;
};

// ---------------------------------------------------------------- name rules

struct NameEffect {
  std::string_view function_type;
  std::string_view crud_type;  // empty: None
  Trait trait;
};

// The first row the function name matches applies.
constexpr auto kNameRules = table<NameWord, NameEffect, 9>({
    {either(starts("create_"), ends("_create"), is("create")), {"crud", "create", Trait::crud}},
    {either(starts("get_", "find_", "fetch_"), ends("_get", "_find", "_fetch"), is("get", "find", "fetch")),
     {"crud", "read", Trait::crud}},
    {either(starts("update_"), ends("_update"), is("update")), {"crud", "update", Trait::crud}},
    {either(starts("delete_", "remove_"), ends("_delete", "_remove"), is("delete", "remove")),
     {"crud", "delete", Trait::crud}},
    {either(starts("save_"), ends("_save"), is("save")), {"crud", "save", Trait::crud}},
    {either(starts("upsert_"), ends("_upsert"), is("upsert")), {"crud", "upsert", Trait::crud}},
    {either(starts("query_", "search_", "filter_"), ends("_query", "_search", "_filter"),
            is("query", "search", "filter")),
     {"query", "", Trait::query}},
    {either(starts("validate_"), ends("_validate"), is("validate"), has("_validate_", "_validation")),
     {"validation", "", Trait::validation}},
    {either(starts("migrate_"), is("migrate"), has("_migrate_", "migration", "schema")),
     {"migration", "", Trait::migration}},
    {either(starts("transaction_"), ends("_transaction"), has("_transaction_", "atomic")),
     {"transaction", "", Trait::transaction}},
    {either(starts("model_"), ends("_model"), has("_model_")), {"model_method", "", Trait::model_method}},
});

void apply_name_rules(std::string_view name, DatabaseState& s) {
  if (const NameEffect* e = kNameRules.first(name)) {
    s.function_type = e->function_type;
    s.crud_type = e->crud_type;
    s.traits[e->trait] = true;
  }
}

// ---------------------------------------------------------------- decorator rules

struct DecoratorEffect {
  Trait trait;            // Trait::transaction, Trait::validation or Trait::model_method
  std::string_view orm;   // empty: the ORM and the kind stay unchanged
  std::string_view kind;  // its transaction, validation or model method type
};

// The first row a decorator name matches applies: exact names, then fragments.
constexpr auto kDecoratorRules = table<NameWord, DecoratorEffect>({
    {is("atomic"), {Trait::transaction, "django", "atomic"}},
    {is("non_atomic_requests"), {Trait::transaction, "django", "non_atomic"}},
    {is("commit_on_success"), {Trait::transaction, "django", "commit_on_success"}},
    {is("validates"), {Trait::validation, "sqlalchemy", "sqlalchemy_validates"}},
    {is("hybrid_property", "hybrid_method"), {Trait::model_method, "sqlalchemy", "hybrid"}},
    {is("reconstructor"), {Trait::model_method, "sqlalchemy", "reconstructor"}},
    {has("transaction"), {Trait::transaction}},
    {has("validates"), {Trait::validation}},
    {has("model"), {Trait::model_method}},
});

void apply_decorator(std::string_view name, DatabaseState& s) {
  const DecoratorEffect* e = kDecoratorRules.first(name);
  if (!e) return;
  s.traits[e->trait] = true;
  if (e->orm.empty()) return;
  s.detected_orm = e->orm;
  switch (e->trait) {
    case Trait::transaction:
      s.transaction_type = e->kind;
      break;
    case Trait::validation:
      s.validation_type = e->kind;
      break;
    default:
      s.model_method_type = e->kind;
      break;
  }
}

// ---------------------------------------------------------------- parameter rules

using ParamList = std::vector<std::string> DatabaseState::*;

// The first row an annotation, as written, matches files the parameter.
constexpr auto kAnnotationRules = table<SourceWord, ParamList>({
    {has("Model", "models.", "Document", "Entity"), &DatabaseState::model_params},
    {has("Session", "session", "Database", "DB"), &DatabaseState::session_params},
    {has("Connection", "connection", "Engine", "Pool"), &DatabaseState::connection_params},
});

// The first row a parameter name matches files it (again).
constexpr auto kParamNameRules = table<NameWord, ParamList>({
    {has("model", "instance", "obj"), &DatabaseState::model_params},
    {has("session", "db"), &DatabaseState::session_params},
    {has("conn"), &DatabaseState::connection_params},
    {has("query", "filter", "search"), &DatabaseState::query_params},
});

void apply_parameters(const FunctionFacts& facts, DatabaseState& s) {
  const auto& parameters = facts.parameters();
  if (!parameters) return;
  for (std::size_t i = 0; i < parameters->size(); ++i) {
    const Parameter& p = (*parameters)[i];
    if (p.name == "self") continue;
    if (!p.annotation.is_none()) {
      if (const ParamList* list = kAnnotationRules.first(facts.annotation_text(i))) (s.**list).push_back(p.name);
    }
    if (const ParamList* list = kParamNameRules.first(p.name)) (s.**list).push_back(p.name);
  }
}

// ---------------------------------------------------------------- body scan

// The first row a call name matches names its ORM.
constexpr auto kOrmRules = table<CallWord, std::string_view>({
    {has(".objects."), "django"},
    {has("session."), "sqlalchemy"},
    {has("pymongo.", "motor_collection."), "mongodb"},
    {has("redis."), "redis"},
    {has("Tortoise.", "tortoise."), "tortoise"},
    {has("MongoEngine", "Document."), "mongoengine"},
    {has("Beanie", "beanie."), "beanie"},
    {has("asyncpg."), "asyncpg"},
    {has("motor.", "motor_database.", "motor_client."), "motor"},
    {has("redis_pool."), "aioredis"},
    {has("aiopg.", "aiopg_pool.", "aiopg_connection."), "aiopg"},
    {has("aiomysql.", "aiomysql_pool.", "aiomysql_connection."), "aiomysql"},
    {has("databases."), "databases"},
});

constexpr auto kValidationCalls = words<CallWord>(has("validate", "clean"));
constexpr auto kRelationshipCalls = words<CallWord>(has("select_related", "prefetch_related", "join"));

void classify_orm_call(const std::string& name, DatabaseState& s) {
  if (const std::string_view* orm = kOrmRules.first(name)) {
    s.detected_orm = *orm;
    s.operations.push_back(name);
    s.orm_methods.push_back(name);
  }
  if (kValidationCalls.any(name)) s.validation_patterns.push_back(name);
  if (kRelationshipCalls.any(name)) s.relationship_patterns.push_back(name);
}

// ---------------------------------------------------------------- raw SQL

// The SQL a function sends as text through an execute-like call, in the
// deep statement walk:
//   cursor.execute("SELECT * FROM t WHERE id = %s", (i,))  -> "SELECT * FROM t WHERE id = %s"
//   session.execute(text("SELECT 1"))                      -> "SELECT 1"
//   conn.execute(f"DELETE FROM {table}")                   -> the source text, f"DELETE FROM {table}"

using derived::DeepCall;
using derived::first_arg;
using derived::str_arg;

// The last component of a callee that sends SQL text.
constexpr auto kSqlCalls = words<NameWord>(is("execute", "executemany", "executescript", "exec_driver_sql", "raw"));
// ... and of a call that wraps SQL text (SQLAlchemy's `text`).
constexpr auto kSqlTextWrappers = words<NameWord>(is("text"));
constexpr auto kFormat = words<NameWord>(is("format"));

bool is_str_constant(py::Handle e) { return static_cast<bool>(str_arg(e)); }

// Text built from a str constant: an f-string, `"..." % args`, a `+` chain
// whose leftmost operand is a str constant, or `"...".format(...)`.
bool is_built_text(py::Handle e) {
  switch (kind_of(e)) {
    case Kind::JoinedStr:
      return true;
    case Kind::BinOp: {
      const Kind op = kind_of(py::attr<"op">(e));
      if (op == Kind::Mod) return is_str_constant(py::attr<"left">(e));
      if (op != Kind::Add) return false;
      py::Ref left = py::attr<"left">(e);
      // `a + b + c` nests on the left.
      while (kind_of(left) == Kind::BinOp && kind_of(py::attr<"op">(left)) == Kind::Add) left = py::attr<"left">(left);
      return is_str_constant(left);
    }
    case Kind::Call: {
      py::Ref func = py::attr<"func">(e);
      if (kind_of(func) != Kind::Attribute) return false;
      py::Ref attr = py::attr<"attr">(func);
      return py::is_str(attr) && kFormat.any(py::source_text(attr)) && is_str_constant(py::attr<"value">(func));
    }
    default:
      return false;
  }
}

// The SQL text a call sends as its first positional argument, or nothing.
py::Ref sql_text(py::Handle call) {
  py::Ref first = first_arg(call);
  if (!first) return {};
  if (py::Ref text = str_arg(first)) return text;
  if (kind_of(first) == Kind::Call &&
      kSqlTextWrappers.any(derived::last_component(common::dotted_name(py::attr<"func">(first))))) {
    return str_arg(first_arg(first));
  }
  return is_built_text(first) ? py::str(FunctionFacts::source_of(first)) : py::Ref();
}

py::Ref sql_queries(derived::Inputs& in) {
  derived::DistinctList found;
  for (const DeepCall& c : in.deep_calls()) {
    if (!kSqlCalls.any(c.last())) continue;
    if (py::Ref text = sql_text(c.call())) found.add(text);
  }
  return derived::unless_empty(found);
}

// Filled when `sql_queries` is, from the same list.
py::Ref uses_raw_sql(derived::Inputs& in) { return sql_queries(in) ? py::boolean(true) : py::Ref(); }

bool fires(const FunctionFacts& facts) {
  return any_decorator(facts, kDatabaseDecorators) || kDatabaseNames.any(facts.name) ||
         body_touches_database(facts.block);
}

}  // namespace

py::Ref database_record(const FunctionFacts& facts, derived::Inputs& in) {
  if (!fires(facts)) return {};
  DatabaseState s;
  s.is_async = facts.is_async;
  apply_name_rules(facts.name, s);
  for (std::string_view name : facts.decorator_names) apply_decorator(name, s);
  apply_parameters(facts, s);
  for_each_statement_call(facts.block, [&](const std::string& name) { classify_orm_call(name, s); });

  using S = DatabaseState;
  return state_record<Field<"function_type", &S::function_type>,
                      Field<"crud_type", label_of<&S::crud_type>>,
                      Field<"detected_orm", &S::detected_orm>,
                      Field<"is_model_method", flag_of<&S::traits, Trait::model_method>>,
                      Field<"is_crud_operation", flag_of<&S::traits, Trait::crud>>,
                      Field<"is_query_function", flag_of<&S::traits, Trait::query>>,
                      Field<"is_validation_function", flag_of<&S::traits, Trait::validation>>,
                      Field<"is_migration_function", flag_of<&S::traits, Trait::migration>>,
                      Field<"is_transaction_function", flag_of<&S::traits, Trait::transaction>>,
                      Field<"is_async_database", &S::is_async>,
                      Field<"has_database_operations", not_empty<&S::operations>>,
                      Field<"uses_raw_sql", start::no, uses_raw_sql>,
                      Field<"has_relationships", not_empty<&S::relationship_patterns>>,
                      Field<"has_validation", not_empty<&S::validation_patterns>>,
                      Field<"transaction_type", label_of<&S::transaction_type>>,
                      Field<"validation_type", label_of<&S::validation_type>>,
                      Field<"model_method_type", label_of<&S::model_method_type>>,
                      Field<"has_model_params", not_empty<&S::model_params>>,
                      Field<"has_session_params", not_empty<&S::session_params>>,
                      Field<"has_connection_params", not_empty<&S::connection_params>>,
                      Field<"has_query_params", not_empty<&S::query_params>>,
                      Field<"model_params", &S::model_params>,
                      Field<"session_params", &S::session_params>,
                      Field<"connection_params", &S::connection_params>,
                      Field<"query_params", &S::query_params>,
                      Field<"database_operations", &S::operations>,
                      Field<"orm_methods", &S::orm_methods>,
                      Field<"sql_queries", start::empty_list, sql_queries>,
                      Field<"validation_patterns", &S::validation_patterns>,
                      Field<"relationship_patterns", &S::relationship_patterns>>(s, in);
}

}  // namespace ovra::frameworks
