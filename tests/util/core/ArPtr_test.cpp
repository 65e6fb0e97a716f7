/*
 * Checks how ArPtr moves references when it is constructed, copied, moved, assigned, converted and
 * reset. The count lives in the object, so the tests read it there after each step and follow
 * deletions through a counter that Node's destructor increments. The last two tests concern order
 * inside an assignment: the new reference is taken before the old object is released, and the
 * pointer has its new value before the old object's destructor runs. For the second of these, Node
 * can look at a chosen pointer while it is being destroyed and report what it saw.
 */
#include "util/core/ArPtr.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Counts destructions; may own another node, and records what a watched pointer held at the
// moment it was destroyed.
class Node : public ArObject {
public:
    explicit Node(int* destroyed = nullptr) : m_destroyed(destroyed) {}
    // The observation goes out through m_watchResult because the member copy dies with the node.
    // The watched pointer and the result variable must both still exist at this moment.
    ~Node() override
    {
        if (m_watch)
            m_watchHeldAtDestruction = m_watch->get();
        if (m_watchResult)
            *m_watchResult = m_watchHeldAtDestruction;
        if (m_destroyed)
            ++*m_destroyed;
    }

    // Released after the destructor body has run, so destroying an owner also destroys a child
    // that has no other holder.
    ArPtr<Node> m_child;
    ArPtr<Node>* m_watch = nullptr;
    Node** m_watchResult = nullptr;

private:
    int* m_destroyed;
    Node* m_watchHeldAtDestruction = nullptr;
};

// Adds nothing to Node; it gives the conversion tests a derived type.
class Leaf : public Node {
public:
    using Node::Node;
};

TEST(ArPtr, EmptyAndFull)
{
    ArPtr<Node> empty;
    EXPECT_TRUE(empty.isNull());
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_TRUE(empty == nullptr);

    // Declared before the pointers so that it outlives them: the node's destructor increments it
    // when the last one goes.
    int destroyed = 0;
    Node* raw = new Node(&destroyed);
    ArPtr<Node> full(raw);
    EXPECT_FALSE(full.isNull());
    EXPECT_TRUE(full);
    EXPECT_EQ(full.get(), raw);
    EXPECT_EQ(&*full, raw);
    EXPECT_EQ(full->getRefCount(), 1);
    EXPECT_TRUE(full == raw);
    EXPECT_TRUE(raw == full);
    EXPECT_TRUE(full != empty);
    EXPECT_TRUE(full != nullptr);

    ArPtr<Node> copy(full);
    EXPECT_EQ(raw->getRefCount(), 2);
    EXPECT_TRUE(copy == full);

    ArPtr<Node> empty2(static_cast<Node*>(nullptr));
    EXPECT_TRUE(empty2.isNull());
    EXPECT_TRUE(empty2 == empty);
}

TEST(ArPtr, AssigningTheSameObjectChangesNoCount)
{
    int destroyed = 0;
    Node* raw = new Node(&destroyed);
    ArPtr<Node> a(raw);
    // A second pointer made from the same raw pointer joins the same count, because the count is
    // in the object.
    ArPtr<Node> b(raw);
    ASSERT_EQ(raw->getRefCount(), 2);

    ArPtr<Node>& alias = a;
    a = alias;
    EXPECT_EQ(raw->getRefCount(), 2) << "self-assignment";
    a = b;
    EXPECT_EQ(raw->getRefCount(), 2) << "another pointer to the same object";
    a = raw;
    EXPECT_EQ(raw->getRefCount(), 2) << "the same raw pointer";
    a.reset(raw);
    EXPECT_EQ(raw->getRefCount(), 2) << "reset to the same object";
    // A move normally empties its source, but here source and target are one pointer, which must
    // keep its object.
    a = std::move(alias);
    EXPECT_EQ(raw->getRefCount(), 2) << "self-move";
    EXPECT_EQ(a.get(), raw);
    EXPECT_EQ(destroyed, 0);

    ArPtr<Node> e1;
    ArPtr<Node> e2;
    e1 = e2;
    EXPECT_TRUE(e1.isNull());
}

TEST(ArPtr, AssignmentMovesOneReference)
{
    int destroyed = 0;
    Node* x = new Node(&destroyed);
    ArPtr<Node> full(x);
    ArPtr<Node> empty;

    empty = full;
    EXPECT_EQ(x->getRefCount(), 2) << "full into empty adds one";
    empty.reset();
    EXPECT_EQ(x->getRefCount(), 1);

    full = empty;
    EXPECT_EQ(destroyed, 1) << "empty into full releases the old object";
    EXPECT_TRUE(full.isNull());

    // Replacing one object by another moves one reference from the old to the new.
    Node* y = new Node(&destroyed);
    Node* z = new Node(&destroyed);
    ArPtr<Node> p(y);
    ArPtr<Node> q(z);
    p = q;
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(z->getRefCount(), 2);
    // p leaves z, which q still holds, so z drops from 2 to 1 and nothing is destroyed.
    p = new Node(&destroyed);
    EXPECT_EQ(z->getRefCount(), 1);
    EXPECT_EQ(p->getRefCount(), 1);
    // The unnamed node loses its only holder and becomes the third destroyed, after x and y.
    p.reset(z);
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(z->getRefCount(), 2);
}

TEST(ArPtr, MovesHandTheReferenceOver)
{
    int destroyed = 0;
    Node* x = new Node(&destroyed);
    ArPtr<Node> a(x);
    ArPtr<Node> b(std::move(a));
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(x->getRefCount(), 1);

    ArPtr<Node> c;
    c = std::move(b);
    EXPECT_TRUE(b.isNull());
    EXPECT_EQ(x->getRefCount(), 1);

    // Moving a second reference to the same object over drops the surplus one.
    ArPtr<Node> d(c);
    ASSERT_EQ(x->getRefCount(), 2);
    // Both pointers hold x, so c needs no further reference and d's is given up: 2 becomes 1.
    c = std::move(d);
    EXPECT_EQ(x->getRefCount(), 1);
    EXPECT_TRUE(d.isNull());

    // Moving over a full pointer releases its object.
    Node* y = new Node(&destroyed);
    ArPtr<Node> e(y);
    c = std::move(e);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(c.get(), y);
}

TEST(ArPtr, ConvertsFromDerivedPointers)
{
    int destroyed = 0;
    Leaf* leaf = new Leaf(&destroyed);
    ArPtr<Leaf> derived(leaf);
    ArPtr<Node> base(derived);
    EXPECT_EQ(leaf->getRefCount(), 2);
    EXPECT_TRUE(base == derived);
    EXPECT_TRUE(derived == base);

    ArPtr<ArObject> object;
    // Converts across two levels, Leaf to ArObject, and adds a reference like an ordinary copy.
    object = derived;
    EXPECT_EQ(leaf->getRefCount(), 3);
    EXPECT_TRUE(object == derived);

    ArPtr<Node> moved(std::move(derived));
    EXPECT_TRUE(derived.isNull());
    EXPECT_EQ(leaf->getRefCount(), 3);
    // object already holds the leaf, so the reference carried by moved is surplus: 3 becomes 2.
    object = std::move(moved);
    EXPECT_EQ(leaf->getRefCount(), 2) << "moved onto a pointer that held the same object";
    // derived and moved are empty by now, so base and object are the last two holders.
    base.reset();
    object.reset();
    EXPECT_EQ(destroyed, 1);
}

// Takes the template form; a named pointer must be accepted as it is.
int32_t countThroughBase(const ArPtr<ArObject>& p)
{
    // The parameter is a reference and adds no holder, so the result is the caller's own count.
    return p->getRefCount();
}

ArObjectPtr passNamed(ArObjectPtr p)
{
    // Returning a by-value parameter moves it out, so a call adds one reference in total, the one
    // the result holds.
    return p;
}

TEST(ArPtr, NamedPointerIsInterchangeableWithItsBase)
{
    int destroyed = 0;
    ArObjectPtr named(new Node(&destroyed));
    EXPECT_EQ(countThroughBase(named), 1);

    ArPtr<ArObject> plain = named;
    EXPECT_EQ(named->getRefCount(), 2);
    ArObjectPtr back = plain;
    EXPECT_EQ(named->getRefCount(), 3);
    EXPECT_TRUE(back == plain);
    EXPECT_TRUE(plain == back);

    ArObjectPtr fromPlain = passNamed(plain);
    EXPECT_EQ(named->getRefCount(), 4);
    // back lets go of the node, 4 to 3, and becomes the only holder of the leaf once the temporary
    // is gone.
    back = ArPtr<Leaf>(new Leaf(&destroyed));
    EXPECT_EQ(named->getRefCount(), 3);
    back = plain;
    EXPECT_EQ(destroyed, 1) << "the leaf went when back was assigned over";
    EXPECT_EQ(named->getRefCount(), 4);
    // Assigning an empty pointer releases just as reset does; with the two resets below, the count
    // falls from 4 to 1.
    plain = ArObjectPtr();
    back.reset();
    fromPlain.reset();
    EXPECT_EQ(named->getRefCount(), 1);
    named.reset();
    EXPECT_EQ(destroyed, 2);

    static_assert(sizeof(ArObjectPtr) == sizeof(ArPtr<ArObject>));
}

// The old object owns the new one and holds its only reference: the new reference must be
// taken before the old object goes, or the new object dies with it (ASan catches the reuse).
TEST(ArPtr, ReplacingAnOwnerByWhatItOwnsKeepsTheOwnedAlive)
{
    int destroyed = 0;
    // The three forms are assignment from a pointer, assignment from a raw pointer, and reset.
    for (int form = 0; form < 3; ++form) {
        destroyed = 0;
        ArPtr<Node> p(new Node(&destroyed));
        Node* owned = new Node(&destroyed);
        p->m_child = owned;
        ASSERT_EQ(owned->getRefCount(), 1);

        // In this form the source is itself a member of the object being replaced and disappears
        // during the assignment. The owned count goes from 1 to 2 when p takes it, then back to 1
        // as the old owner's m_child is destroyed.
        if (form == 0)
            p = p->m_child;
        else if (form == 1)
            p = p->m_child.get();
        else
            p.reset(p->m_child.get());

        EXPECT_EQ(destroyed, 1) << form;
        ASSERT_EQ(p.get(), owned) << form;
        EXPECT_EQ(owned->getRefCount(), 1) << form;
        p.reset();
        EXPECT_EQ(destroyed, 2) << form;
    }
}

// A destructor reached from a release may look at the pointer being changed: it must already
// hold its new value, never the dying object.
TEST(ArPtr, OldObjectIsReleasedOnlyAfterThePointerChanged)
{
    struct Case {
        const char* what;
        bool toOther;
    } cases[] = {{"reset", false}, {"assign another", true}};
    for (const Case& c : cases) {
        ArPtr<Node> holder(new Node);
        // Starts as the object about to die, so the final comparison fails if the destructor
        // reported nothing or still found the old value.
        Node* seen = holder.get();
        holder->m_watch = &holder;
        holder->m_watchResult = &seen;
        // This node watches nothing, so its own destruction does not overwrite seen.
        Node* other = c.toOther ? new Node : nullptr;
        if (c.toOther)
            holder = other;
        else
            holder.reset();
        EXPECT_EQ(seen, other) << c.what;
    }

    Node* seen = nullptr;
    {
        // Held on the heap so that delete runs the pointer's destructor at a known point, with
        // seen still in scope.
        auto* heapHolder = new ArPtr<Node>(new Node);
        seen = heapHolder->get();
        (*heapHolder)->m_watch = heapHolder;
        (*heapHolder)->m_watchResult = &seen;
        delete heapHolder;
    }
    // seen was not null before the delete, so null shows that the pointer cleared itself before
    // releasing its object.
    EXPECT_EQ(seen, nullptr) << "destructor";
}

} // namespace
