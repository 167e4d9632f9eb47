// The tabs whose screens come later.
export function Placeholder({ title }: { title: string }) {
  return (
    <section class="panel placeholder" aria-label={title}>
      <h2>{title}</h2>
      <p class="muted">This part of Orbalune is not available in this build yet.</p>
    </section>
  );
}
