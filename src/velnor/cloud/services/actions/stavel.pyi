"""Deploys the application, and redeploys it on request."""

from typing import Any

from velnor.cloud.constants import VELNOR_ENV_SUBDOMAIN as VELNOR_ENV_SUBDOMAIN
from velnor.cloud.services.actions.base import CloudActionBase

class StavelAction(CloudActionBase):
    def want_deploy_input(self) -> str: ...
    def want_redeploy_input(self) -> str: ...
    def action(
        self,
        deploy_type: str,
        lakehouse_type: str,
        application_uuid: str | None = None,
        application_name: str | None = None,
    ) -> bool: ...
    def _redeploy(self, deploy_data: dict[str, Any]) -> bool: ...
