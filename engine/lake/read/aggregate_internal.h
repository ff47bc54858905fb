#pragma once
// What of aggregate.h only the lake itself uses.

#include "engine/lake/read/aggregate.h"

namespace kestrune::lake {

// The state of one compile. indexCols maps a declared index field path to
// the index column the current rows carry for it; empty once a stage has
// reshaped the documents.
struct aggCompiler {
  std::map<std::string, std::string> indexCols{};

  // Appends "<name> AS (<select>)" per stage; the last CTE's name.
  base::Result<std::string> compileStages(const std::vector<nlohmann::json>& stages, std::string_view input,
                                          std::string_view prefix, std::vector<std::string>& ctes);
  // ordered: whether a later stage or the result reads the order this
  // stage leaves; a $sort whose order nobody reads is skipped.
  base::Result<std::string> stage(std::string_view name, const nlohmann::json& arg, std::string_view input,
                                  bool ordered);
  base::Result<std::string> facet(const nlohmann::json& arg, std::string_view input, std::string_view name,
                                  std::vector<std::string>& ctes);
  base::Result<std::string> sortExprs(const nlohmann::json& sort);
  base::Result<std::string> groupStage(const nlohmann::json& group, std::string_view input);
  base::Result<std::string> accumulator(std::string_view op, const nlohmann::json& arg);
  base::Result<std::string> projectExpr(const nlohmann::json& projection);
  // ", " and the carried columns in byte order; empty when none are carried.
  std::string colList() const;

  // The four readings of an expression: JSON, DOUBLE, VARCHAR and BOOLEAN.
  base::Result<std::string> exprJSON(const nlohmann::json& v);
  base::Result<std::string> exprNum(const nlohmann::json& v);
  base::Result<std::string> exprStr(const nlohmann::json& v);
  base::Result<std::string> exprBool(const nlohmann::json& v);
  base::Result<std::string> compareExpr(std::string_view op, const nlohmann::json& left, const nlohmann::json& right);
  base::Result<std::string> objectExpr(const nlohmann::json& obj);
  base::Result<std::string> operatorJSONImpl(std::string_view op, const nlohmann::json& arg);
  base::Result<std::string> operatorJSON(std::string_view op, const nlohmann::json& arg);
  base::Result<std::string> lambdaJSON(const nlohmann::json& body, std::string_view var);
  base::Result<std::string> lambdaBool(const nlohmann::json& body, std::string_view var);
  std::string fieldJSON(std::string_view path) const;
  std::string fieldText(std::string_view path) const;
  // The field read straight as a number, without a JSON value between.
  std::string fieldNum(std::string_view path) const;

 private:
  base::Result<std::string> lambdaList(std::string_view fn, const nlohmann::json& arg, bool cond);
};

// The body with $$var and $$var.path rewritten into the lambda's internal
// operators $__x and $__xpath.
nlohmann::json rewriteVar(const nlohmann::json& v, std::string_view var);
// One json_object(...) of the pairs, dotted keys nested, siblings in
// first-seen order.
std::string nestedObject(const std::vector<std::pair<std::string, std::string>>& pairs);

// The filter document, distance expression and distance field of a $geoNear.
base::Result<std::tuple<nlohmann::json, std::string, std::string>> geoNearFilter(const nlohmann::json& spec,
                                                                                   const FilterCtx& ctx);

}  // namespace kestrune::lake
