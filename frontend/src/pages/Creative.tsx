export default function Creative() {
  return null;
}
