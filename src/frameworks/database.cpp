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

bool fires(const FunctionFacts& facts) {
  return any_decorator(facts, kDatabaseDecorators) || kDatabaseNames.any(facts.name) ||
         body_touches_database(facts.block);
}

py::Ref optional_text(std::string_view text) { return text.empty() ? py::none() : py::str(text); }

}  // namespace

py::Ref database_record(const FunctionFacts& facts) {
  if (!fires(facts)) return {};
  DatabaseState s;
  apply_name_rules(facts.name, s);
  for (std::string_view name : facts.decorator_names) apply_decorator(name, s);
  apply_parameters(facts, s);
  for_each_statement_call(facts.block, [&](const std::string& name) { classify_orm_call(name, s); });

  py::Dict record = py::Dict::make();
  record.set_str<"function_type">(s.function_type);
  record.set<"crud_type">(optional_text(s.crud_type));
  record.set_str<"detected_orm">(s.detected_orm);
  record.set_bool<"is_model_method">(s.traits[Trait::model_method]);
  record.set_bool<"is_crud_operation">(s.traits[Trait::crud]);
  record.set_bool<"is_query_function">(s.traits[Trait::query]);
  record.set_bool<"is_validation_function">(s.traits[Trait::validation]);
  record.set_bool<"is_migration_function">(s.traits[Trait::migration]);
  record.set_bool<"is_transaction_function">(s.traits[Trait::transaction]);
  record.set_bool<"is_async_database">(facts.is_async);
  record.set_bool<"has_database_operations">(!s.operations.empty());
  record.set_bool<"uses_raw_sql">(false);
  record.set_bool<"has_relationships">(!s.relationship_patterns.empty());
  record.set_bool<"has_validation">(!s.validation_patterns.empty());
  record.set<"transaction_type">(optional_text(s.transaction_type));
  record.set<"validation_type">(optional_text(s.validation_type));
  record.set<"model_method_type">(optional_text(s.model_method_type));
  record.set_bool<"has_model_params">(!s.model_params.empty());
  record.set_bool<"has_session_params">(!s.session_params.empty());
  record.set_bool<"has_connection_params">(!s.connection_params.empty());
  record.set_bool<"has_query_params">(!s.query_params.empty());
  record.set<"model_params">(text_list(s.model_params));
  record.set<"session_params">(text_list(s.session_params));
  record.set<"connection_params">(text_list(s.connection_params));
  record.set<"query_params">(text_list(s.query_params));
  record.set<"database_operations">(text_list(s.operations));
  record.set<"orm_methods">(text_list(s.orm_methods));
  record.set<"sql_queries">(py::List::make());
  record.set<"validation_patterns">(text_list(s.validation_patterns));
  record.set<"relationship_patterns">(text_list(s.relationship_patterns));
  return record;
}

}  // namespace ovra::frameworks
