"""Placeholder until training lands: shows the extension loads."""
import veltrane

print("veltrane loaded:", veltrane._core.__name__)
