#ifndef PRIVATEMEMBER_H
#define PRIVATEMEMBER_H

// Some tests look at state a class keeps to itself. An explicit template instantiation may name private
// members; the friend function it defines hands out the member pointer. Per member:
//   struct XOf { using type = T Class::*; friend type memberOf(XOf); };
//   template struct PrivateMember<XOf, &Class::x>;
template <typename Tag, typename Tag::type Member> struct PrivateMember
{
    friend typename Tag::type memberOf(Tag) { return Member; }
};

#endif // PRIVATEMEMBER_H
