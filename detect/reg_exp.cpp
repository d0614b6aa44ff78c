/*
 * Pulls the text of the first brace group out of a string using a small pattern language.
 * Parentheses group, braces capture, a leading '!' asserts that what follows does not match here,
 * backslash digits refer back to a capture, and backslash letters stand for preset classes.
 * Compiler turns a pattern into a Program of instructions and character classes in one pass, and
 * Machine runs that program by backtracking. ExtractWithRegExp tries each start position from left
 * to right with one Machine, so every try draws on the same step budget.
 */
#include "reg_exp.h"

#include <cstdint>
#include <vector>

namespace vestibar {
namespace {

// Limits that keep a hostile pattern from exhausting the stack, the memory or the time.
constexpr int kMaxNesting = 64;
// Compile fails past this instruction count. The step budget counts executed instructions over a
// whole ExtractWithRegExp call. The backtrack cap bounds the entries on the stack of a single Run.
constexpr std::size_t kMaxCode = 1 << 16;
constexpr long kStepBudget = 4'000'000;
constexpr std::size_t kMaxBacktrack = 1 << 20;

enum class Op : std::uint8_t {
    Char,      // a: the character
    Any,       // any one character
    Class,     // a: class index
    Bol,       // start of input
    Eol,       // end of input
    Split,     // try a first, b on backtracking
    Jmp,       // a: target
    Save,      // a: register
    BackRef,   // a: group
    Mark,      // a: loop register takes the position
    StarLoop,  // a: loop register, b: loop head; repeats only when the body consumed
    PlusLoop,  // a: loop register, b: loop head, c: greedy
    Neg,       // a: end of the sub-program; holds when the sub-program does not match here
    SubMatch,  // end of a '!' sub-program
    Match,
};

struct Inst {
    Op op;
    int a = 0;
    int b = 0;
    int c = 0;
};

struct CharClass {
    bool negated = false;
    std::vector<std::pair<wchar_t, wchar_t>> ranges;
    // Ranges are inclusive. The result is flipped for a negated class, so [^0-9] rejects '5' and
    // accepts 'x'.
    bool Has(wchar_t ch) const {
        bool in = false;
        for (const auto& [lo, hi] : ranges) {
            if (ch >= lo && ch <= hi) {
                in = true;
                break;
            }
        }
        return in != negated;
    }
};

struct Program {
    std::vector<Inst> code;
    std::vector<CharClass> classes;
    int groups = 0;
    int registers = 0;  // two per group, then one per loop
};

// Recursive-descent compiler straight to code. Each construct is compiled once, so the code
// stays linear in the pattern.
class Compiler {
  public:
    explicit Compiler(Program& program) : p_(program) {}

    // Loop instructions are numbered from zero while compiling because the group count is known
    // only at the end. The pass below moves them past the capture registers, so with two groups
    // loop 0 uses register 4. A pattern that stops early, such as one with an unmatched ')' or
    // '}', fails because the position is not at the end.
    bool Compile(const std::wstring& pattern) {
        text_ = pattern;
        pos_ = 0;
        if (!Alternation(0) || pos_ != text_.size()) {
            return false;
        }
        Emit({Op::Match});
        // Registers: captures first, loop marks after them.
        const int captures = p_.groups * 2;
        for (auto& inst : p_.code) {
            if (inst.op == Op::Mark || inst.op == Op::StarLoop || inst.op == Op::PlusLoop) {
                inst.a += captures;
            }
        }
        p_.registers = captures + loops_;
        return p_.code.size() <= kMaxCode;
    }

  private:
    bool AtEnd() const { return pos_ >= text_.size(); }
    wchar_t Peek() const { return text_[pos_]; }
    int Emit(Inst inst) {
        p_.code.push_back(inst);
        return static_cast<int>(p_.code.size()) - 1;
    }
    int Here() const { return static_cast<int>(p_.code.size()); }
    bool TooBig() const { return p_.code.size() > kMaxCode; }

    // Alternatives compile right-recursively, so a|b|c becomes split(a, split(b, c)). For a|b the
    // code is: 0 split 1,3; 1 char a; 2 jmp 4; 3 char b. The split goes in front of the first
    // alternative only once a '|' is seen.
    bool Alternation(int depth) {
        if (depth > kMaxNesting || TooBig()) {
            return false;
        }
        const int start = Here();
        if (!Sequence(depth)) {
            return false;
        }
        if (AtEnd() || Peek() != L'|') {
            return true;
        }
        ++pos_;
        // split first, rest; the first alternative jumps over the rest.
        p_.code.insert(p_.code.begin() + start, Inst{Op::Split});
        Relocate(start + 1, 1);
        const int jump = Emit({Op::Jmp});
        const int rest = Here();
        if (!Alternation(depth + 1)) {
            return false;
        }
        p_.code[start].a = start + 1;
        p_.code[start].b = rest;
        p_.code[jump].a = Here();
        return true;
    }

    // Shifts the jump targets of the code from `from` on after an insertion before it.
    void Relocate(int from, int by) {
        // A target at or after the old insertion point (from - by) moved with the code and is
        // shifted; a target before it stays. For example, inserting one instruction at 5 moves a
        // target of 7 to 8 but leaves a target of 3.
        for (std::size_t i = static_cast<std::size_t>(from); i < p_.code.size(); ++i) {
            Inst& inst = p_.code[i];
            switch (inst.op) {
                case Op::Split:
                    inst.a += inst.a >= from - by ? by : 0;
                    inst.b += inst.b >= from - by ? by : 0;
                    break;
                case Op::Jmp:
                case Op::Neg:
                    inst.a += inst.a >= from - by ? by : 0;
                    break;
                case Op::StarLoop:
                case Op::PlusLoop:
                    inst.b += inst.b >= from - by ? by : 0;
                    break;
                default:
                    break;
            }
        }
    }

    // Stops without consuming at '|', ')' or '}', leaving the caller to check which one closes it.
    // Empty sequences are allowed, so '()' and 'a|' compile.
    bool Sequence(int depth) {
        while (!AtEnd() && Peek() != L'|' && Peek() != L')' && Peek() != L'}') {
            if (!Repeat(depth) || TooBig()) {
                return false;
            }
        }
        return true;
    }

    bool Repeat(int depth) {
        if (depth > kMaxNesting) {
            return false;
        }
        const int start = Here();
        // '!' applies to the next repeated atom, so !a* negates a*. Neg's target is the
        // instruction after SubMatch.
        if (Peek() == L'!') {
            ++pos_;
            if (AtEnd()) {
                return false;
            }
            const int neg = Emit({Op::Neg});
            if (!Repeat(depth + 1)) {
                return false;
            }
            Emit({Op::SubMatch});
            p_.code[neg].a = Here();
            return true;
        }
        if (!Atom(depth)) {
            return false;
        }
        if (AtEnd()) {
            return true;
        }
        const wchar_t q = Peek();
        if (q != L'*' && q != L'+' && q != L'?') {
            return true;
        }
        ++pos_;
        bool greedy = true;
        if (!AtEnd() && Peek() == L'?') {
            greedy = false;
            ++pos_;
        }
        if (!AtEnd() && (Peek() == L'*' || Peek() == L'+' || Peek() == L'?')) {
            return false;
        }
        // Greedy tries the atom first and the skip on backtracking; lazy swaps the two branches of
        // the split.
        if (q == L'?') {
            p_.code.insert(p_.code.begin() + start, Inst{Op::Split});
            Relocate(start + 1, 1);
            const int end = Here();
            p_.code[start].a = greedy ? start + 1 : end;
            p_.code[start].b = greedy ? end : start + 1;
            return true;
        }
        // Loop numbers are taken after the body is compiled, so an inner loop gets a lower number
        // than the loop around it.
        const int loop = loops_++;
        // With the atom at 0, a* becomes 0 split 1,4; 1 mark; 2 char a; 3 starloop 0. StarLoop
        // returns to the split only when the body moved past the mark, so a body matching empty,
        // as in (a?)*, cannot loop forever.
        if (q == L'*') {
            // head: split body, end; body: mark; ...; starloop head
            p_.code.insert(p_.code.begin() + start, {Inst{Op::Split}, Inst{Op::Mark, loop}});
            Relocate(start + 2, 2);
            Emit({Op::StarLoop, loop, start});
            const int end = Here();
            p_.code[start].a = greedy ? start + 1 : end;
            p_.code[start].b = greedy ? end : start + 1;
            return true;
        }
        // '+': head: mark; body; plusloop head
        p_.code.insert(p_.code.begin() + start, Inst{Op::Mark, loop});
        Relocate(start + 1, 1);
        // The body runs once before the first loop test; the greedy flag decides whether another
        // pass or the exit is tried first.
        Emit({Op::PlusLoop, loop, start, greedy ? 1 : 0});
        return true;
    }

    // An unknown letter returns false, and Atom then compiles it as a literal, so \t stands for
    // the letter t.
    bool Abbreviation(wchar_t letter, int depth) {
        const wchar_t* expansion = nullptr;
        switch (letter) {
            case L'a':
                expansion = L"([a-zA-Z0-9])";
                break;
            case L'b':
                expansion = L"([ \t])";
                break;
            case L'c':
                expansion = L"([a-zA-Z])";
                break;
            case L'd':
                expansion = L"([0-9])";
                break;
            case L'h':
                expansion = L"([0-9a-fA-F])";
                break;
            case L'n':
                expansion = L"(\r|(\r?\n))";
                break;
            case L'q':
                expansion = L"(\"[^\"]*\")|('[^']*')";
                break;
            case L'w':
                expansion = L"([a-zA-Z]+)";
                break;
            case L'z':
                expansion = L"([0-9]+)";
                break;
            default:
                return false;
        }
        // The expansion is compiled in place as one parenthesised unit.
        const std::wstring saved = text_;
        const std::size_t savedPos = pos_;
        // The outer parentheses keep the '|' of \q from splitting the enclosing sequence and let a
        // following quantifier take the whole expansion, as in \d+. They do not capture, so
        // abbreviations add no groups.
        text_ = L"(" + std::wstring(expansion) + L")";
        pos_ = 0;
        const bool ok = Atom(depth + 1) && pos_ == text_.size();
        text_ = saved;
        pos_ = savedPos;
        return ok;
    }

    // Consumes one character before the switch. A quantifier with nothing before it fails the
    // compile, and a ']' outside a class is a plain character.
    bool Atom(int depth) {
        const wchar_t c = Peek();
        ++pos_;
        switch (c) {
            case L'(': {
                if (!Alternation(depth + 1) || AtEnd() || Peek() != L')') {
                    return false;
                }
                ++pos_;
                return true;
            }
            case L'{': {
                // Groups are numbered from 0 in the order their braces open. Group g keeps its
                // start in register 2g and its end in 2g + 1, so in {a{b}} the inner group is 1.
                const int group = p_.groups++;
                Emit({Op::Save, group * 2});
                if (!Alternation(depth + 1) || AtEnd() || Peek() != L'}') {
                    return false;
                }
                ++pos_;
                Emit({Op::Save, group * 2 + 1});
                return true;
            }
            case L'[':
                return Class();
            case L'.':
                Emit({Op::Any});
                return true;
            case L'^':
                Emit({Op::Bol});
                return true;
            case L'$':
                Emit({Op::Eol});
                return true;
            case L'*':
            case L'+':
            case L'?':
            case L')':
            case L'}':
            case L'|':
                return false;
            case L'\\': {
                if (AtEnd()) {
                    return false;
                }
                const wchar_t next = Peek();
                ++pos_;
                // \0 refers to the first brace group. The group need not exist at compile time;
                // the machine fails a reference to a group that is not set.
                if (next >= L'0' && next <= L'9') {
                    Emit({Op::BackRef, next - L'0'});
                    return true;
                }
                if ((next >= L'a' && next <= L'z')) {
                    if (Abbreviation(next, depth)) {
                        return true;
                    }
                    if (TooBig()) {
                        return false;
                    }
                }
                Emit({Op::Char, static_cast<int>(next)});
                return true;
            }
            default:
                Emit({Op::Char, static_cast<int>(c)});
                return true;
        }
    }

    // A ']' right after '[' or '[^' is a member, and a '-' before ']' is literal: [a-c-] holds a
    // to c and '-'. A reversed range or a missing ']' fails the compile.
    bool Class() {
        CharClass cls;
        if (!AtEnd() && Peek() == L'^') {
            cls.negated = true;
            ++pos_;
        }
        bool first = true;
        while (true) {
            if (AtEnd()) {
                return false;
            }
            wchar_t lo = Peek();
            if (lo == L']' && !first) {
                ++pos_;
                break;
            }
            first = false;
            ++pos_;
            if (lo == L'\\') {
                if (AtEnd()) {
                    return false;
                }
                lo = Peek();
                ++pos_;
            }
            wchar_t hi = lo;
            if (pos_ + 1 < text_.size() && Peek() == L'-' && text_[pos_ + 1] != L']') {
                ++pos_;
                hi = Peek();
                ++pos_;
                if (hi == L'\\') {
                    if (AtEnd()) {
                        return false;
                    }
                    hi = Peek();
                    ++pos_;
                }
                if (hi < lo) {
                    return false;
                }
            }
            cls.ranges.emplace_back(lo, hi);
        }
        p_.classes.push_back(std::move(cls));
        Emit({Op::Class, static_cast<int>(p_.classes.size()) - 1});
        return true;
    }

    Program& p_;
    std::wstring text_;
    std::size_t pos_ = 0;
    int loops_ = 0;
};

// Backtracking machine with an explicit stack: branch entries resume a thread, restore entries
// undo a register write. Shares one step budget over every start position and sub-match.
class Machine {
  public:
    Machine(const Program& program, const std::wstring& input) : p_(program), in_(input) {}

    bool exhausted() const { return exhausted_; }

    // Returns true on reaching Match or SubMatch, with the captures left in regs. Returns false
    // when every branch fails or the budget or stack runs out. Each call has its own stack, so a
    // nested run never pops an outer run's entries.
    bool Run(int pc, int pos, std::vector<int>& regs) {
        std::vector<Entry> stack;
        while (true) {
            if (--budget_ < 0) {
                exhausted_ = true;
                return false;
            }
            const Inst& inst = p_.code[static_cast<std::size_t>(pc)];
            bool ok = true;
            switch (inst.op) {
                case Op::Char:
                    // Consuming steps advance pos and pc even when they fail; the backtrack that
                    // follows resets both.
                    ok = pos < Size() && in_[pos] == static_cast<wchar_t>(inst.a);
                    ++pos;
                    ++pc;
                    break;
                case Op::Any:
                    ok = pos < Size();
                    ++pos;
                    ++pc;
                    break;
                case Op::Class:
                    ok = pos < Size() && p_.classes[static_cast<std::size_t>(inst.a)].Has(in_[pos]);
                    ++pos;
                    ++pc;
                    break;
                case Op::Bol:
                    ok = pos == 0;
                    ++pc;
                    break;
                case Op::Eol:
                    ok = pos == Size();
                    ++pc;
                    break;
                case Op::Split:
                    ok = Push(stack, {inst.b, pos});
                    pc = inst.a;
                    break;
                case Op::Jmp:
                    pc = inst.a;
                    break;
                case Op::Save:
                case Op::Mark:
                    // The old value is pushed before the write, so backtracking past this point
                    // restores the register.
                    ok = Push(stack, {-1 - inst.a, regs[static_cast<std::size_t>(inst.a)]});
                    regs[static_cast<std::size_t>(inst.a)] = pos;
                    ++pc;
                    break;
                case Op::StarLoop:
                    pc = pos != regs[static_cast<std::size_t>(inst.a)] ? inst.b : pc + 1;
                    break;
                case Op::PlusLoop:
                    // An iteration that consumed nothing ends the loop. Otherwise greedy keeps the
                    // exit as the fallback and goes back to the head, while lazy keeps the head as
                    // the fallback and goes on.
                    if (pos == regs[static_cast<std::size_t>(inst.a)]) {
                        ++pc;
                    } else if (inst.c) {
                        ok = Push(stack, {pc + 1, pos});
                        pc = inst.b;
                    } else {
                        ok = Push(stack, {inst.b, pos});
                        ++pc;
                    }
                    break;
                case Op::BackRef: {
                    const std::size_t g = static_cast<std::size_t>(inst.a) * 2;
                    // Fails when the group number is beyond the pattern's groups or the group is
                    // not closed, with its end unset or below a newer start. An empty capture
                    // matches anywhere.
                    if (inst.a >= p_.groups || regs[g] < 0 || regs[g + 1] < regs[g]) {
                        ok = false;
                        break;
                    }
                    const int length = regs[g + 1] - regs[g];
                    // pos and length are each at most the input size, which ExtractWithRegExp
                    // keeps under INT32_MAX / 2, so their sum stays in int range.
                    ok =
                        pos + length <= Size() &&
                        in_.compare(static_cast<std::size_t>(pos), static_cast<std::size_t>(length),
                                    in_, static_cast<std::size_t>(regs[g]),
                                    static_cast<std::size_t>(length)) == 0;
                    pos += length;
                    ++pc;
                    break;
                }
                case Op::Neg: {
                    // The sub-program runs on a copy of the registers, and the outer pos is
                    // untouched. Captures inside a '!' are therefore dropped and the test consumes
                    // nothing.
                    std::vector<int> scratch = regs;
                    const bool sub = Run(pc + 1, pos, scratch);
                    if (exhausted_) {
                        return false;
                    }
                    ok = !sub;
                    pc = inst.a;
                    break;
                }
                case Op::SubMatch:
                case Op::Match:
                    return true;
            }
            if (ok) {
                continue;
            }
            if (exhausted_ || !Backtrack(stack, pc, pos, regs)) {
                return false;
            }
        }
    }

  private:
    struct Entry {
        int target;  // >= 0: resume pc; < 0: register -1 - target to restore
        int value;   // resume position or saved register value
    };

    int Size() const { return static_cast<int>(in_.size()); }

    bool Push(std::vector<Entry>& stack, Entry entry) {
        if (stack.size() >= kMaxBacktrack) {
            exhausted_ = true;
            return false;
        }
        stack.push_back(entry);
        return true;
    }

    // Undoes register writes newest first until a branch entry turns up, then resumes that branch.
    // An empty stack means no match from this start.
    static bool Backtrack(std::vector<Entry>& stack, int& pc, int& pos, std::vector<int>& regs) {
        while (!stack.empty()) {
            const Entry e = stack.back();
            stack.pop_back();
            if (e.target < 0) {
                regs[static_cast<std::size_t>(-1 - e.target)] = e.value;
                continue;
            }
            pc = e.target;
            pos = e.value;
            return true;
        }
        return false;
    }

    const Program& p_;
    const std::wstring& in_;
    long budget_ = kStepBudget;
    bool exhausted_ = false;
};

}  // namespace

// For the value "ver 12.3" and the pattern {\d+}, starts 0 to 3 fail and start 4 yields "12". An
// empty pattern, a failed compile, no brace group or no match all give an empty string, the same
// as an empty capture.
std::wstring ExtractWithRegExp(const std::wstring& value, const std::wstring& pattern) {
    Program program;
    Compiler compiler(program);
    if (pattern.empty() || !compiler.Compile(pattern) || program.groups == 0) {
        return std::wstring();
    }
    if (value.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
        return std::wstring();
    }
    Machine machine(program, value);
    const int last = static_cast<int>(value.size());
    // Starts run up to the input size inclusive, so a pattern that matches empty can still match
    // at the end. Each start gets fresh registers set to -1.
    for (int start = 0; start <= last; ++start) {
        std::vector<int> regs(static_cast<std::size_t>(program.registers), -1);
        if (machine.Run(0, start, regs)) {
            // Group 0 is unset when the match took a branch without it, as {a}|b does on "b".
            if (regs[0] < 0 || regs[1] < regs[0]) {
                return std::wstring();
            }
            return value.substr(static_cast<std::size_t>(regs[0]),
                                static_cast<std::size_t>(regs[1] - regs[0]));
        }
        // Once the shared budget or a stack cap is spent, later starts are not tried.
        if (machine.exhausted()) {
            break;
        }
    }
    return std::wstring();
}

}  // namespace vestibar
