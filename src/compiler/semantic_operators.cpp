// Semantic analysis of unary and binary operators: operand checks, result
// types and folding of constants.
//
// Folding uses floating-point arithmetic only to find conditions that are
// always true or false and divisions by a constant zero; the compiled code
// computes every value itself at run time.
#include <math.h>
#include <string.h>

#include "compiler/semantic_internal.h"
#include "runtime/platform/platform.h"
#include "vm/types.h"

namespace {

// Word operators match in any case, so "and" equals "AND"; the symbol operators go through
// is_any_of, which compares exactly.
bool is_word(const char *op, const char *word) {
    return ov_ascii_iequal(op, word);
}

bool is_any_of(const char *op, const char *const *words, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(op, words[i]) == 0) {
            return true;
        }
    }
    return false;
}

bool both_numeric_constants(const sem_value &left, const sem_value &right) {
    return left.constant == SEM_CONST_NUMERIC && right.constant == SEM_CONST_NUMERIC;
}

// `value` counts only when `folded` is true, so callers may compute it from operands that are not
// constants.
sem_value logical_result(bool folded, bool value) {
    sem_value result = ov_sem_value_of(OV_TYPE_LOGICAL);
    if (folded) {
        result.constant = SEM_CONST_LOGICAL;
        result.logical = value;
    }
    return result;
}

sem_value analyze_logical(sem_context *context, const ov_ast_node *node, const char *op,
                          const sem_value &left, const sem_value &right, bool is_and) {
    // An open type passes here because its operand may still turn out to be LOGICAL at run time.
    bool left_ok = ov_sem_type_is_open(left.type) || left.type == OV_TYPE_LOGICAL;
    bool right_ok = ov_sem_type_is_open(right.type) || right.type == OV_TYPE_LOGICAL;
    if (!left_ok || !right_ok) {
        ov_sem_error(context, "OV2008", node,
                     "operator %s requires LOGICAL operands but received %s and %s", op,
                     ov_type_name(left.type), ov_type_name(right.type));
        return ov_sem_error_value();
    }
    // Both sides must be constant. A constant false on one side of AND does not fold the result
    // when the other side is unknown.
    bool folded = left.constant == SEM_CONST_LOGICAL && right.constant == SEM_CONST_LOGICAL;
    bool value = is_and ? (left.logical && right.logical) : (left.logical || right.logical);
    return logical_result(folded, value);
}

// Operands of any types may be tested for equality, so there is no type error here. Without two
// constants of the same kind the result is a LOGICAL of unknown value.
sem_value analyze_equality(const char *op, const sem_value &left, const sem_value &right) {
    bool inequality = strcmp(op, "!=") == 0 || strcmp(op, "<>") == 0 || strcmp(op, "#") == 0;
    if (both_numeric_constants(left, right)) {
        bool equal = left.number == right.number;
        return logical_result(true, inequality ? !equal : equal);
    }
    if (left.constant == SEM_CONST_LOGICAL && right.constant == SEM_CONST_LOGICAL) {
        bool equal = left.logical == right.logical;
        return logical_result(true, inequality ? !equal : equal);
    }
    return logical_result(false, false);
}

sem_value analyze_comparison(sem_context *context, const ov_ast_node *node, const char *op,
                             const sem_value &left, const sem_value &right) {
    // One open side is enough to allow the comparison. Apart from numeric pairs, only STRING, DATE
    // and DATETIME can be ordered, and only against their own type.
    bool allowed =
        ov_sem_type_is_open(left.type) || ov_sem_type_is_open(right.type) ||
        (ov_sem_type_is_numeric(left.type) && ov_sem_type_is_numeric(right.type)) ||
        (left.type == right.type && (left.type == OV_TYPE_STRING || left.type == OV_TYPE_DATE ||
                                     left.type == OV_TYPE_DATETIME));
    if (!allowed) {
        ov_sem_error(context, "OV2008", node, "operator %s cannot compare %s with %s", op,
                     ov_type_name(left.type), ov_type_name(right.type));
        return ov_sem_error_value();
    }
    if (!both_numeric_constants(left, right)) {
        return logical_result(false, false);
    }
    double a = left.number;
    double b = right.number;
    // The last case stands for ">=", which holds because ov_sem_analyze_binary passes only the
    // four operators of kComparison.
    bool value = strcmp(op, "<") == 0    ? a < b
                 : strcmp(op, "<=") == 0 ? a <= b
                 : strcmp(op, ">") == 0  ? a > b
                                         : a >= b;
    return logical_result(true, value);
}

sem_value analyze_arithmetic(sem_context *context, const ov_ast_node *node, const char *op,
                             const sem_value &left, const sem_value &right) {
    bool plus = strcmp(op, "+") == 0;
    if (plus && left.type == OV_TYPE_STRING && right.type == OV_TYPE_STRING) {
        return ov_sem_value_of(OV_TYPE_STRING);
    }
    // With an open operand a + could be addition or joining strings, so the result stays ANY and
    // nothing is reported, whatever the other side is.
    if (plus && (ov_sem_type_is_open(left.type) || ov_sem_type_is_open(right.type))) {
        return ov_sem_value_of(OV_TYPE_ANY);
    }
    bool left_ok = ov_sem_type_is_numeric(left.type) || (!plus && ov_sem_type_is_open(left.type));
    bool right_ok = ov_sem_type_is_numeric(right.type) || ov_sem_type_is_open(right.type);
    if (!left_ok || !right_ok) {
        ov_sem_error(context, "OV2008", node,
                     "operator %s requires numeric operands%s but received %s and %s", op,
                     plus ? " (or two STRING values for +)" : "", ov_type_name(left.type),
                     ov_type_name(right.type));
        return ov_sem_error_value();
    }
    bool division = strcmp(op, "/") == 0;
    bool modulo = strcmp(op, "%") == 0;
    bool by_zero =
        (division || modulo) && right.constant == SEM_CONST_NUMERIC && right.number == 0.0;
    // Reports but does not return: the result keeps its type, so the surrounding expression is
    // still checked. Only the constant value is withheld.
    if (by_zero) {
        ov_sem_error(context, "OV2017", node, "%s by constant zero",
                     division ? "division" : "modulo");
    }
    uint32_t type;
    // The order decides the type. DECIMAL is tested before division, so DECIMAL / INTEGER stays
    // DECIMAL, while INTEGER / INTEGER gives NUMBER and INTEGER % INTEGER stays INTEGER.
    if (ov_sem_type_is_open(left.type) || ov_sem_type_is_open(right.type)) {
        type = OV_TYPE_ANY;
    } else if (left.type == OV_TYPE_DECIMAL || right.type == OV_TYPE_DECIMAL) {
        type = OV_TYPE_DECIMAL;
    } else if (division || left.type == OV_TYPE_NUMBER || right.type == OV_TYPE_NUMBER) {
        type = OV_TYPE_NUMBER;
    } else {
        type = OV_TYPE_INTEGER;
    }
    sem_value result = ov_sem_value_of(type);
    // Leaving out a zero divisor keeps infinity and NaN from division by zero out of the constants
    // that later folding would use.
    if (both_numeric_constants(left, right) && !by_zero) {
        double a = left.number;
        double b = right.number;
        result.constant = SEM_CONST_NUMERIC;
        // The last case is "%". fmod takes the sign of the left operand, so -7 % 3 folds to -1,
        // and 7 / 2 folds to 3.5.
        result.number = plus                   ? a + b
                        : strcmp(op, "-") == 0 ? a - b
                        : strcmp(op, "*") == 0 ? a * b
                        : division             ? a / b
                                               : fmod(a, b);
    }
    return result;
}

}  // namespace

sem_value ov_sem_analyze_unary(sem_context *context, const ov_ast_node *node) {
    // A node of the wrong shape gives the error value without a message from here, and its
    // children are not analyzed.
    if (node->child_count != 1) {
        return ov_sem_error_value();
    }
    const char *op = ov_sem_text(node);
    sem_value operand = ov_sem_analyze_expression(context, node->children[0]);
    if (is_word(op, "NOT") || is_word(op, ".NOT.")) {
        if (!ov_sem_type_is_open(operand.type) && operand.type != OV_TYPE_LOGICAL) {
            ov_sem_error(context, "OV2008", node, "operator %s requires LOGICAL but received %s",
                         op, ov_type_name(operand.type));
            return ov_sem_error_value();
        }
        // The negated value is used only if the operand was a constant; otherwise the result is a
        // LOGICAL of unknown value.
        return logical_result(operand.constant == SEM_CONST_LOGICAL, !operand.logical);
    }
    bool minus = strcmp(op, "-") == 0;
    if (minus || strcmp(op, "+") == 0) {
        if (!ov_sem_type_is_open(operand.type) && !ov_sem_type_is_numeric(operand.type)) {
            ov_sem_error(context, "OV2008", node,
                         "unary %s requires a numeric value but received %s", op,
                         ov_type_name(operand.type));
            return ov_sem_error_value();
        }
        // Built afresh from the operand's type, so just the type and a numeric constant carry
        // over.
        sem_value result = ov_sem_value_of(operand.type);
        if (operand.constant == SEM_CONST_NUMERIC) {
            result.constant = SEM_CONST_NUMERIC;
            result.number = minus ? -operand.number : operand.number;
        }
        return result;
    }
    return ov_sem_value_of(OV_TYPE_ANY);
}

sem_value ov_sem_analyze_binary(sem_context *context, const ov_ast_node *node) {
    if (node->child_count != 2) {
        return ov_sem_error_value();
    }
    const char *op = ov_sem_text(node);
    // Both sides are analyzed before any check, left first, so problems inside the operands are
    // reported ahead of those of the operator itself.
    sem_value left = ov_sem_analyze_expression(context, node->children[0]);
    sem_value right = ov_sem_analyze_expression(context, node->children[1]);
    // Stands before the choice of operator, so it covers equality and comparison as well as
    // arithmetic. INTEGER mixes with either type: DECIMAL + INTEGER passes and gives DECIMAL.
    if ((left.type == OV_TYPE_DECIMAL && right.type == OV_TYPE_NUMBER) ||
        (left.type == OV_TYPE_NUMBER && right.type == OV_TYPE_DECIMAL)) {
        ov_sem_error(context, "OV2026", node, "%s",
                     "exact DECIMAL values cannot be mixed with binary NUMBER values; convert "
                     "explicitly");
        return ov_sem_error_value();
    }
    if (is_word(op, "AND") || is_word(op, ".AND.")) {
        return analyze_logical(context, node, op, left, right, true);
    }
    if (is_word(op, "OR") || is_word(op, ".OR.")) {
        return analyze_logical(context, node, op, left, right, false);
    }
    static const char *const kEquality[] = {"=", "==", "!=", "<>", "#"};
    if (is_any_of(op, kEquality, 5)) {
        return analyze_equality(op, left, right);
    }
    static const char *const kComparison[] = {"<", "<=", ">", ">="};
    if (is_any_of(op, kComparison, 4)) {
        return analyze_comparison(context, node, op, left, right);
    }
    static const char *const kArithmetic[] = {"+", "-", "*", "/", "%"};
    if (is_any_of(op, kArithmetic, 5)) {
        return analyze_arithmetic(context, node, op, left, right);
    }
    // An operator in none of the groups gets an open type, so the expressions around it are not
    // rejected because of it.
    return ov_sem_value_of(OV_TYPE_ANY);
}
