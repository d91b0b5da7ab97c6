// The account badge's letters.
export function initials(user: { name?: string | null; email?: string | null } | null | undefined): string {
  if (user?.name) {
    return user.name
      .split(' ')
      .map((word) => word.charAt(0))
      .join('')
      .toUpperCase()
      .slice(0, 2);
  }
  if (user?.email) return user.email.slice(0, 2).toUpperCase();
  return '??';
}
