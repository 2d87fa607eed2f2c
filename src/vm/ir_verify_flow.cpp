// Definite definition: every value an instruction reads must be defined on
// every path from the function's start to the instruction.
//
// The rule, stated as a data-flow problem: blocks are joined by normal edges
// (the targets of a block's final jump, branch or try.leave) and handler edges
// (the catch and finally targets of every try.enter). The entry block and every
// handler block start with nothing defined. Any other reachable block starts
// with the values defined at the end of every reachable normal predecessor.
// Handler edges count for reachability only. Unreachable blocks are not checked.
//
// Solving that with bit sets costs blocks x values x rounds, which a crafted
// module can drive into minutes. Every register has one definition in valid IR,
// so it is solved as a dominance question instead: add a virtual root S with an
// edge to the entry block and to each reachable handler block, keep the normal
// edges into the other reachable blocks, and a value defined in block d is
// defined at the start of block b exactly when d strictly dominates b. The
// dominator tree (Lengauer-Tarjan, O(E log N)) answers each read in O(1).
//
// A value defined in several blocks (already reported as defined more than
// once) is defined at the start of b when every path from S to b passes a
// defining block first; that is answered by one graph search per such value.
//
// As before this analysis existed in its dominance form, it is skipped for a
// function whose bit matrix (ceil(values / 64) words per block) would exceed
// 8,388,608 words, so the set of findings is the same.
#include <algorithm>
#include <vector>

#include "vm/ir_verify_internal.h"

namespace {

constexpr uint64_t kMaxFlowWords = 8388608;

struct def_site {
    uint32_t value;
    uint32_t block;
    uint32_t position;

    bool operator<(const def_site &o) const {
        if (value != o.value)
            return value < o.value;
        if (block != o.block)
            return block < o.block;
        return position < o.position;
    }
};

// Compressed adjacency lists: the targets of node i are
// targets[start[i] .. start[i + 1]).
struct adjacency {
    std::vector<uint32_t> start;
    std::vector<uint32_t> targets;

    void build(uint32_t nodes, const std::vector<std::pair<uint32_t, uint32_t>> &edges) {
        start.assign(nodes + 1, 0);
        for (const auto &edge : edges) {
            ++start[edge.first + 1];
        }
        for (uint32_t i = 0; i < nodes; ++i) {
            start[i + 1] += start[i];
        }
        targets.resize(edges.size());
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (const auto &edge : edges) {
            targets[fill[edge.first]++] = edge.second;
        }
    }
};

class flow_graph {
public:
    explicit flow_graph(const ov_ir_function &function) : function_(function) {
        blocks_ = static_cast<uint32_t>(function.block_count);
        root_ = blocks_;  // the virtual node S
        find_edges();
        find_reachable();
        build_dominance_graph();
        compute_dominators();
        number_dominator_tree();
    }

    bool reachable(uint32_t block) const { return reachable_[block] != 0; }
    bool is_root(uint32_t block) const { return block == function_.entry_block || handler_[block]; }

    // Whether `d` strictly dominates `b` (both reachable blocks).
    bool strictly_dominates(uint32_t d, uint32_t b) const {
        return d != b && enter_[d] <= enter_[b] && leave_[b] <= leave_[d];
    }

    // The blocks at whose start a value defined exactly in `defining` (a
    // per-block marker) is not yet defined on every path. `out` has one byte
    // per block; `touched` lists the blocks set, so the caller can clear them.
    void undefined_at_start(const std::vector<uint8_t> &defining, std::vector<uint8_t> &out,
                            std::vector<uint32_t> &touched) const {
        std::vector<uint32_t> work;
        for (uint32_t b = 0; b < blocks_; ++b) {
            if (reachable_[b] && is_root(b)) {
                out[b] = 1;
                touched.push_back(b);
                work.push_back(b);
            }
        }
        while (!work.empty()) {
            uint32_t b = work.back();
            work.pop_back();
            if (defining[b]) {
                continue;  // the value is defined at the end of b on every path
            }
            for (uint32_t k = successors_.start[b]; k < successors_.start[b + 1]; ++k) {
                uint32_t s = successors_.targets[k];
                if (!out[s]) {
                    out[s] = 1;
                    touched.push_back(s);
                    work.push_back(s);
                }
            }
        }
    }

private:
    static bool valid(uint32_t target, uint32_t blocks) { return target < blocks; }

    void find_edges() {
        handler_.assign(blocks_, 0);
        for (uint32_t b = 0; b < blocks_; ++b) {
            const ov_ir_block &block = function_.blocks[b];
            for (size_t i = 0; i < block.instruction_count; ++i) {
                const ov_ir_instruction &in = block.instructions[i];
                if (in.opcode != OV_IR_TRY_ENTER) {
                    continue;
                }
                for (uint32_t target : {in.a, in.b}) {
                    if (valid(target, blocks_)) {
                        handler_[target] = 1;
                        handler_edges_.push_back({b, target});
                    }
                }
            }
            if (block.instruction_count == 0) {
                continue;
            }
            const ov_ir_instruction &last = block.instructions[block.instruction_count - 1];
            if (last.opcode == OV_IR_TRY_LEAVE || last.opcode == OV_IR_JUMP) {
                add_normal(b, last.a);
            } else if (last.opcode == OV_IR_BRANCH) {
                add_normal(b, last.b);
                add_normal(b, last.c);
            }
        }
    }

    void add_normal(uint32_t from, uint32_t to) {
        if (valid(to, blocks_)) {
            normal_edges_.push_back({from, to});
        }
    }

    void find_reachable() {
        std::vector<std::pair<uint32_t, uint32_t>> all = normal_edges_;
        all.insert(all.end(), handler_edges_.begin(), handler_edges_.end());
        adjacency any;
        any.build(blocks_, all);
        reachable_.assign(blocks_, 0);
        std::vector<uint32_t> work{function_.entry_block};
        reachable_[function_.entry_block] = 1;
        while (!work.empty()) {
            uint32_t b = work.back();
            work.pop_back();
            for (uint32_t k = any.start[b]; k < any.start[b + 1]; ++k) {
                uint32_t s = any.targets[k];
                if (!reachable_[s]) {
                    reachable_[s] = 1;
                    work.push_back(s);
                }
            }
        }
    }

    // The graph whose dominators decide definedness: S -> each reachable root,
    // and the normal edges between reachable blocks that enter a non-root.
    void build_dominance_graph() {
        std::vector<std::pair<uint32_t, uint32_t>> forward;
        std::vector<std::pair<uint32_t, uint32_t>> backward;
        for (uint32_t b = 0; b < blocks_; ++b) {
            if (reachable_[b] && is_root(b)) {
                forward.push_back({root_, b});
                backward.push_back({b, root_});
            }
        }
        for (const auto &edge : normal_edges_) {
            if (reachable_[edge.first] && reachable_[edge.second] && !is_root(edge.second)) {
                forward.push_back(edge);
                backward.push_back({edge.second, edge.first});
            }
        }
        successors_.build(blocks_ + 1, forward);
        predecessors_.build(blocks_ + 1, backward);
    }

    // Lengauer-Tarjan with path compression; node indices are blocks, S is
    // root_. Recursion is replaced by explicit stacks: block counts come from
    // outside input.
    void compute_dominators() {
        const uint32_t nodes = blocks_ + 1;
        constexpr uint32_t none = OV_IR_NONE;
        std::vector<uint32_t> dfn(nodes, none), vertex, parent(nodes, none);
        // Depth-first numbering from S.
        std::vector<std::pair<uint32_t, uint32_t>> stack{{root_, successors_.start[root_]}};
        dfn[root_] = 0;
        vertex.push_back(root_);
        while (!stack.empty()) {
            auto &[node, next] = stack.back();
            if (next == successors_.start[node + 1]) {
                stack.pop_back();
                continue;
            }
            uint32_t s = successors_.targets[next++];
            if (dfn[s] == none) {
                dfn[s] = static_cast<uint32_t>(vertex.size());
                vertex.push_back(s);
                parent[s] = node;
                stack.push_back({s, successors_.start[s]});
            }
        }
        const uint32_t count = static_cast<uint32_t>(vertex.size());
        // Work in DFS numbers from here on.
        std::vector<uint32_t> semi(count), ancestor(count, none), label(count), idom(count, 0);
        std::vector<uint32_t> bucket_head(count, none), bucket_next(count, none);
        for (uint32_t i = 0; i < count; ++i) {
            semi[i] = i;
            label[i] = i;
        }
        std::vector<uint32_t> path;
        auto eval = [&](uint32_t v) {
            if (ancestor[v] == none) {
                return v;
            }
            // Compress the ancestor chain of v, keeping in label[] the node of
            // smallest semi-dominator on the way up.
            path.clear();
            for (uint32_t u = v; ancestor[ancestor[u]] != none; u = ancestor[u]) {
                path.push_back(u);
            }
            for (size_t k = path.size(); k-- > 0;) {
                uint32_t u = path[k];
                uint32_t a = ancestor[u];
                if (semi[label[a]] < semi[label[u]]) {
                    label[u] = label[a];
                }
                ancestor[u] = ancestor[a];
            }
            return label[v];
        };
        for (uint32_t w = count - 1; w >= 1; --w) {
            uint32_t block = vertex[w];
            for (uint32_t k = predecessors_.start[block]; k < predecessors_.start[block + 1]; ++k) {
                uint32_t p = dfn[predecessors_.targets[k]];
                if (p == none) {
                    continue;
                }
                uint32_t u = eval(p);
                if (semi[u] < semi[w]) {
                    semi[w] = semi[u];
                }
            }
            bucket_next[w] = bucket_head[semi[w]];
            bucket_head[semi[w]] = w;
            uint32_t p = dfn[parent[block]];
            ancestor[w] = p;
            for (uint32_t v = bucket_head[p]; v != none; v = bucket_next[v]) {
                uint32_t u = eval(v);
                idom[v] = semi[u] < semi[v] ? u : p;
            }
            bucket_head[p] = none;
        }
        for (uint32_t w = 1; w < count; ++w) {
            if (idom[w] != semi[w]) {
                idom[w] = idom[idom[w]];
            }
        }
        // Children lists of the dominator tree, in node (block) numbers.
        std::vector<std::pair<uint32_t, uint32_t>> tree;
        for (uint32_t w = 1; w < count; ++w) {
            tree.push_back({vertex[idom[w]], vertex[w]});
        }
        tree_.build(nodes, tree);
    }

    void number_dominator_tree() {
        const uint32_t nodes = blocks_ + 1;
        enter_.assign(nodes, 0);
        leave_.assign(nodes, 0);
        uint32_t clock = 0;
        std::vector<std::pair<uint32_t, uint32_t>> stack{{root_, tree_.start[root_]}};
        enter_[root_] = clock++;
        while (!stack.empty()) {
            auto &[node, next] = stack.back();
            if (next == tree_.start[node + 1]) {
                leave_[node] = clock++;
                stack.pop_back();
                continue;
            }
            uint32_t child = tree_.targets[next++];
            enter_[child] = clock++;
            stack.push_back({child, tree_.start[child]});
        }
    }

    const ov_ir_function &function_;
    uint32_t blocks_;
    uint32_t root_;
    std::vector<uint8_t> handler_;
    std::vector<uint8_t> reachable_;
    std::vector<std::pair<uint32_t, uint32_t>> normal_edges_;
    std::vector<std::pair<uint32_t, uint32_t>> handler_edges_;
    adjacency successors_;
    adjacency predecessors_;
    adjacency tree_;
    std::vector<uint32_t> enter_;
    std::vector<uint32_t> leave_;
};

// The values `in` reads that lie below `limit`, ascending and without repeats.
void collect_reads(const ov_ir_instruction &in, uint32_t limit, std::vector<uint32_t> &out) {
    out.clear();
    const ov_ir_opcode_info *info = ov_ir_opcode_info_for(in.opcode);
    if (info == nullptr) {
        return;
    }
    auto take = [&](uint32_t value) {
        if (value < limit) {
            out.push_back(value);
        }
    };
    if (info->reads & OV_IR_READS_A)
        take(in.a);
    if (info->reads & OV_IR_READS_B)
        take(in.b);
    if (info->reads & OV_IR_READS_C)
        take(in.c);
    if (info->reads & OV_IR_READS_OPERANDS) {
        for (size_t k = 0; k < in.operand_count; ++k) {
            take(in.operands[k]);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

bool defines(const ov_ir_instruction &in, uint32_t limit) {
    return (in.flags & OV_IR_FLAG_DEFINES) != 0 && in.result < limit;
}

// How each read of a value is decided.
class definedness {
public:
    definedness(const ov_ir_function &function, const flow_graph &graph)
        : function_(function), graph_(graph), limit_(function.register_count) {
        for (uint32_t b = 0; b < function.block_count; ++b) {
            if (!graph.reachable(b)) {
                continue;
            }
            const ov_ir_block &block = function.blocks[b];
            for (size_t i = 0; i < block.instruction_count; ++i) {
                if (defines(block.instructions[i], limit_)) {
                    sites_.push_back({block.instructions[i].result, b, static_cast<uint32_t>(i)});
                }
            }
        }
        std::sort(sites_.begin(), sites_.end());
        for (size_t k = 1; k < sites_.size(); ++k) {
            if (sites_[k].value == sites_[k - 1].value) {
                decide_multiply_defined_reads();
                break;
            }
        }
    }

    // Whether `value`, read by instruction `position` of block `block`, is
    // definitely defined there. Calls come in the order of the check pass.
    bool defined(uint32_t value, uint32_t block, uint32_t position) {
        auto first = std::lower_bound(sites_.begin(), sites_.end(), def_site{value, 0, 0});
        if (first == sites_.end() || first->value != value) {
            return false;
        }
        auto in_block = std::lower_bound(first, sites_.end(), def_site{value, block, 0});
        if (in_block != sites_.end() && in_block->value == value && in_block->block == block &&
            in_block->position < position) {
            return true;  // defined earlier in this block
        }
        auto after = first + 1;
        if (after == sites_.end() || after->value != value) {
            return graph_.strictly_dominates(first->block, block);
        }
        return answers_[next_answer_++] != 0;
    }

private:
    // Reads of values defined in several blocks, visited in check order.
    template <typename Visit>
    void for_each_multi_read(Visit visit) const {
        std::vector<uint32_t> reads;
        for (uint32_t b = 0; b < function_.block_count; ++b) {
            if (!graph_.reachable(b)) {
                continue;
            }
            const ov_ir_block &block = function_.blocks[b];
            for (size_t i = 0; i < block.instruction_count; ++i) {
                collect_reads(block.instructions[i], limit_, reads);
                for (uint32_t value : reads) {
                    auto first =
                        std::lower_bound(sites_.begin(), sites_.end(), def_site{value, 0, 0});
                    if (first == sites_.end() || first->value != value) {
                        continue;
                    }
                    auto in_block = std::lower_bound(first, sites_.end(), def_site{value, b, 0});
                    if (in_block != sites_.end() && in_block->value == value &&
                        in_block->block == b && in_block->position < i) {
                        continue;
                    }
                    auto after = first + 1;
                    if (after != sites_.end() && after->value == value) {
                        visit(value, b);
                    }
                }
            }
        }
    }

    void decide_multiply_defined_reads() {
        struct pending {
            uint32_t value;
            uint32_t block;
            size_t answer;
        };
        std::vector<pending> reads;
        for_each_multi_read([&](uint32_t value, uint32_t block) {
            reads.push_back({value, block, reads.size()});
        });
        answers_.assign(reads.size(), 0);
        if (reads.empty()) {
            return;
        }
        std::stable_sort(reads.begin(), reads.end(),
                         [](const pending &x, const pending &y) { return x.value < y.value; });
        std::vector<uint8_t> defining(function_.block_count, 0);
        std::vector<uint8_t> undefined(function_.block_count + 1, 0);
        std::vector<uint32_t> touched;
        for (size_t k = 0; k < reads.size();) {
            uint32_t value = reads[k].value;
            auto first = std::lower_bound(sites_.begin(), sites_.end(), def_site{value, 0, 0});
            auto last = first;
            for (; last != sites_.end() && last->value == value; ++last) {
                defining[last->block] = 1;
            }
            graph_.undefined_at_start(defining, undefined, touched);
            for (; k < reads.size() && reads[k].value == value; ++k) {
                answers_[reads[k].answer] = undefined[reads[k].block] ? 0 : 1;
            }
            for (auto site = first; site != last; ++site) {
                defining[site->block] = 0;
            }
            for (uint32_t b : touched) {
                undefined[b] = 0;
            }
            touched.clear();
        }
    }

    const ov_ir_function &function_;
    const flow_graph &graph_;
    uint32_t limit_;
    std::vector<def_site> sites_;  // definitions in reachable blocks, sorted
    std::vector<uint8_t> answers_;
    size_t next_answer_ = 0;
};

}  // namespace

void ov_verify_definite_definition(ov_ir_verifier &v, const ov_ir_function &function) {
    const uint64_t words = (uint64_t{function.register_count} + 63) / 64;
    if (function.block_count > kMaxFlowWords / words) {
        return;
    }
    flow_graph graph(function);
    definedness defined(function, graph);
    const char *name = ov_verify_function_name(function);
    const uint32_t limit = function.register_count;
    std::vector<uint32_t> reads;
    for (uint32_t b = 0; b < function.block_count && !v.stopped(); ++b) {
        if (!graph.reachable(b)) {
            continue;
        }
        const ov_ir_block &block = function.blocks[b];
        for (uint32_t i = 0; i < block.instruction_count && !v.stopped(); ++i) {
            const ov_ir_instruction &in = block.instructions[i];
            collect_reads(in, limit, reads);
            for (uint32_t value : reads) {
                if (!defined.defined(value, b, i)) {
                    verify_error(v, "OVI4125", &in.span,
                                 "%s can read value %%%u before it is definitely defined on every "
                                 "path in function '%s'",
                                 ov_ir_opcode_name(in.opcode), value, name);
                }
            }
        }
    }
}
